#!/usr/bin/env bash
# Builds the web site into build/site with pkgdown, from the package installed
# in build/lib (`make install` puts it there), then copies in the scripts and
# styles its pages load, so that the site needs no network: MathJax and Font
# Awesome from Debian's packages, the other scripts from npm, at the versions
# pkgdown's template asks for (tools/site/package-lock.json), installed in
# build/site-tools together with the browser driver of tools/check-site.mjs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools=$root/build/site-tools
site=$root/build/site

# npm install only when the lock file has changed since the last one.
mkdir -p "$tools"
if [[ ! -d $tools/node_modules ]] || ! cmp -s tools/site/package-lock.json "$tools/package-lock.json"; then
  cp tools/site/package.json tools/site/package-lock.json "$tools/"
  (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
fi

# pkgdown.internet = FALSE: no looking up the package on CRAN or of release
# dates, which would make the site depend on the network.
rm -rf "$site"
R_LIBS=$root/build/lib${R_LIBS:+:$R_LIBS} Rscript -e \
  'options(pkgdown.internet = FALSE); pkgdown::build_site(".", install = FALSE, preview = FALSE)'

vendor=$site/vendor
mkdir -p "$vendor/mathjax" "$vendor/font-awesome"
# MathJax with the parts its TeX-AMS-MML_HTMLorMML configuration loads.
for part in MathJax.js config extensions fonts jax; do
  cp -rL "/usr/share/javascript/mathjax/$part" "$vendor/mathjax/"
done
cp -rL /usr/share/fonts-font-awesome/css /usr/share/fonts-font-awesome/fonts "$vendor/font-awesome/"
modules=$tools/node_modules
for file in headroom.js/dist/headroom.min.js headroom.js/dist/jQuery.headroom.min.js \
  clipboard/dist/clipboard.min.js fuse.js/dist/fuse.js \
  autocomplete.js/dist/autocomplete.jquery.min.js mark.js/dist/mark.min.js; do
  mkdir -p "$vendor/${file%%/*}"
  cp "$modules/$file" "$vendor/${file%%/*}/"
done
echo "Site built in $site"
