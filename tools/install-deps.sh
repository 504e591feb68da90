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
  # R CMD check --as-cran: PDF and HTML manuals
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended tidy qpdf
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
