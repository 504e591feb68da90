# Load hooks.

mlr3filters_loaded <- packageEvent("mlr3filters", "onLoad")

# The mlr3 filter (api-mlr3.R) joins mlr3filters' dictionary now if
# mlr3filters is loaded, else when it is.
.onLoad <- function(libname, pkgname) {
  setHook(mlr3filters_loaded, register_mlr3_filter)
  if (isNamespaceLoaded("mlr3filters")) register_mlr3_filter()
}

.onUnload <- function(libpath) {
  hooks <- getHook(mlr3filters_loaded)
  setHook(mlr3filters_loaded,
          Filter(function(hook) !isTRUE(attr(hook, "velqor_hook")), hooks), "replace")
  if (isNamespaceLoaded("mlr3filters") && "velqor" %in% mlr3filters::mlr_filters$keys()) {
    mlr3filters::mlr_filters$remove("velqor")
  }
}
