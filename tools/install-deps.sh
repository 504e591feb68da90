#!/usr/bin/env bash
# Installs the Debian packages the project's build, tests, demo and
# benchmarks need, skipping those already present. Run as root (or with sudo).
set -euo pipefail

packages=(
  # native core, tests and sanitizers
  g++ make cmake libgtest-dev clang libclang-rt-14-dev libbenchmark-dev valgrind
  # the R package, its tests and documentation
  r-base-dev r-cran-testthat r-cran-callr r-cran-roxygen2 r-cran-cli
  r-cran-future r-cran-future.apply r-cran-progressr r-cran-parallelly
  # hostile-input tests and the modelling step
  r-cran-bit64 r-cran-data.table r-cran-recipes r-cran-rsample
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-covr
  # peer used by the benchmarks
  r-cran-energy
  # Bioconductor experiments, and the mlr3 filter's dependencies that Debian
  # has at versions mlr3 accepts (mlr3 itself comes from CRAN, below)
  r-bioc-summarizedexperiment r-cran-checkmate r-cran-uuid r-cran-palmerpenguins
  # the web site and its check in a browser (make site, make check-site)
  r-cran-pkgdown libjs-mathjax fonts-font-awesome chromium
  # R CMD check --as-cran: PDF and HTML manuals
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended tidy qpdf
)

# Node.js runs the site's browser check; a machine may have it from elsewhere,
# with npm included, which Debian's npm package would clash with.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# CRAN packages Debian lacks, or has at versions too old for them: the mlr3
# filter's tests need mlr3, mlr3filters and mlr3pipelines, which need newer
# backports, checkmate, data.table, evaluate and mlbench than Debian's. Installed (from
# the CRAN mirror R is set up with) only when missing or older than these.
$sudo Rscript --no-init-file -e '
  needed <- c(backports = "1.5.0", checkmate = "2.3.0", data.table = "1.15.0", evaluate = "1.0.4",
              mlbench = "2.1-11", mlr3 = "1.0.0", mlr3filters = "0.8.0",
              mlr3pipelines = "0.7.0")
  outdated <- names(needed)[vapply(names(needed), function(package) {
    installed <- suppressWarnings(packageDescription(package, fields = "Version"))
    is.na(installed) || package_version(installed) < package_version(needed[[package]])
  }, logical(1))]
  if (length(outdated) > 0L) {
    if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@")) {
      stop("R has no CRAN mirror set (options(repos)); cannot install ", toString(outdated))
    }
    message("Installing from CRAN: ", toString(outdated))
    install.packages(outdated, lib = .Library.site[[1L]], Ncpus = 2L, quiet = TRUE)
    failed <- outdated[!vapply(outdated, requireNamespace, logical(1), quietly = TRUE)]
    if (length(failed) > 0L) stop("CRAN packages not installed: ", toString(failed))
  }
'
