# Developer entry points. `make demo` and `make test` install what they need.
R ?= R
RSCRIPT ?= Rscript
BUILD := build
LIB := $(abspath $(BUILD)/lib)
JOBS ?= 2
# Where no time zone is set and no systemd runs (containers), R's
# Sys.timezone() prints timedatectl's complaint whenever a package such as
# recipes asks for the zone, and R CMD check reports the noise as a note.
TZ ?= UTC
export TZ

.PHONY: shared-library-test bench deps install demo test native-test sanitize-test tsan-test r-test
.PHONY: check format clean site check-site
.PHONY: fuzz fuzz-build fuzz-test check-memory coverage check-cran

deps:
	bash tools/install-deps.sh

# The package with its vignette, installed into a project-local library:
# built into a tarball first, because installing the source tree skips the
# vignette (vignette("velqor", package = "Velqor") would not be found).
install: deps
	rm -rf $(BUILD)/tarball && mkdir -p $(LIB) $(BUILD)/tarball
	cd $(BUILD)/tarball && $(R) CMD build --no-manual $(CURDIR)
	$(R) CMD INSTALL --clean --no-multiarch --library=$(LIB) $(BUILD)/tarball/Velqor_*.tar.gz

demo: install
	R_LIBS=$(LIB) $(RSCRIPT) scripts/demo.R

test: native-test sanitize-test tsan-test shared-library-test fuzz-test r-test check check-site

native-test: deps
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/native -j $(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure

# The same native tests under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer.
sanitize-test: deps
	CC=clang CXX=clang++ cmake -S tests/native -B $(BUILD)/native-sanitize \
	  -DCMAKE_BUILD_TYPE=Debug -DVELQOR_SANITIZE=ON
	cmake --build $(BUILD)/native-sanitize -j $(JOBS)
	cd $(BUILD)/native-sanitize && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure

# The same native tests under ThreadSanitizer, optimised a little so that the
# threaded driver runs at a useful speed; any data race fails the run.
tsan-test: deps
	CC=clang CXX=clang++ cmake -S tests/native -B $(BUILD)/native-tsan \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQOR_SANITIZE_THREAD=ON
	cmake --build $(BUILD)/native-tsan -j $(JOBS)
	cd $(BUILD)/native-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure

# libFuzzer on the core's C interface, under AddressSanitizer and UBSan.
# New inputs go to build/fuzz/corpus, crashes to build/fuzz/crashes; the
# committed seeds in tests/fuzz/corpus are only read.
FUZZ_SECONDS ?= 300
fuzz-build: deps
	CXX=clang++ cmake -S tests/fuzz -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/fuzz -j $(JOBS)

fuzz: fuzz-build
	mkdir -p $(BUILD)/fuzz/corpus $(BUILD)/fuzz/crashes
	cd $(BUILD)/fuzz && ASAN_OPTIONS=detect_leaks=1 ./velqor_core_fuzzer \
	  -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=30 -print_final_stats=1 \
	  -artifact_prefix=crashes/ corpus $(CURDIR)/tests/fuzz/corpus

# The web site (pkgdown) in build/site, from the package that `make install`
# puts in build/lib, with the scripts and styles its pages load copied in,
# so that it works without a network (tools/build-site.sh).
site: install
	bash tools/build-site.sh

# The built site as a person sees it: headless Chromium loads its main pages
# and fails on a console error, a failed or outside request, an image that
# does not load or a broken internal link (tools/check-site.mjs). Leaves a
# screenshot of the reference index in build/site-reference.png. Skipped,
# with a note, where Chromium is not installed.
CHROMIUM ?= chromium
check-site: site
	@if command -v $(CHROMIUM) >/dev/null 2>&1; then \
	  CHROMIUM=$$(command -v $(CHROMIUM)) node tools/check-site.mjs $(BUILD)/site \
	    $(BUILD)/site-tools $(BUILD)/site-reference.png; \
	else \
	  echo "check-site: $(CHROMIUM) is not installed; the site was built but not checked."; \
	fi

# The short pass `make test` runs.
fuzz-test:
	$(MAKE) fuzz FUZZ_SECONDS=30

# The R test suite under valgrind, then against a build of the package with
# AddressSanitizer and UBSan (stock R, sanitizer runtime preloaded). Logs go
# to build/memcheck.
check-memory: deps
	bash tools/check-memory.sh all

# Interrupts several long runs of the package built with AddressSanitizer
# (stock R, runtime preloaded, leak detection on) and reports any leak
# LeakSanitizer attributes to the package. Work files go to build/asan-work.
.PHONY: interrupt-leak-check
interrupt-leak-check: deps
	bash tools/interrupt-leak-check.sh

# Line coverage (covr) of the R code and the compiled code by the R tests.
coverage: deps
	bash tools/coverage.sh

r-test: install
	R_LIBS=$(LIB) $(RSCRIPT) tools/run-r-tests.R

# R CMD check on the built tarball. The vignette is neither built nor
# checked here, for speed; check-cran does both.
check: deps
	mkdir -p $(BUILD)/check
	cd $(BUILD)/check && $(R) CMD build --no-build-vignettes $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual --ignore-vignettes Velqor_*.tar.gz

# R CMD check --as-cran on a tarball built with its vignette, manual included;
# fails on any error or warning. Checks that need a network (URLs, CRAN's
# package database, which --as-cran reads for orphaned dependencies and is
# replaced by an empty local one, the clock behind the file time stamps
# check) are off,
# and so is the demand for every suggested package: tune and its modelling
# packages are not in Debian, and the test that needs them skips without.
# The PDF manual uses Times without Inconsolata, which Debian ships only in
# its 1.4 GB texlive-fonts-extra.
check-cran: deps
	rm -rf $(BUILD)/check-cran && mkdir -p $(BUILD)/check-cran/web/packages
	$(RSCRIPT) -e 'saveRDS(data.frame(Package = character(), Maintainer = character()), "$(BUILD)/check-cran/web/packages/packages.rds")'
	cd $(BUILD)/check-cran && $(R) CMD build $(CURDIR) && \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  R_CRAN_WEB=file://$(CURDIR)/$(BUILD)/check-cran _R_CHECK_XREFS_USE_ALIASES_FROM_CRAN_=false \
	  _R_CHECK_FORCE_SUGGESTS_=false \
	  R_RD4PDF=times,hyper $(R) CMD check --as-cran Velqor_*.tar.gz && \
	  ! grep -Eq '^Status: .*(ERROR|WARNING)' Velqor.Rcheck/00check.log

format:
	clang-format -i inst/include/*.h src/core/*.cpp src/core/*.h src/r_binding/*.c \
	  src/r_binding/*.h tests/native/*.cpp tests/native/*.h

clean:
	rm -rf $(BUILD) src/core/*.o src/r_binding/*.o src/*.so

# Kernel and driver against the baseline transcription and energy::dcor, and
# what each fast path of the score engine earns (each switched off against on);
# the cost per kind of column, and against the peers (bench-peers).
bench: install
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/velqor_kernel_bench $(BUILD)/bench/kernel.tsv
	for size in "300 40" "1000 12" "3000 3"; do $(BUILD)/bench/velqor_fast_paths $$size 3; done
	for size in "200 200" "500 40" "1000 10" "2000 3"; do \
	  $(BUILD)/bench/velqor_column_types $$size 3; done
	R_LIBS=$(LIB) $(RSCRIPT) bench/compare_energy.R $(BUILD)/bench/kernel.tsv
	$(MAKE) bench-peers
	$(MAKE) bench-parallel

# Per kind of column against Ball::bcorsis and energy::dcor, and a genotype
# screen (PEERS_SCALE multiplies the column counts; 0.2 for a quick look).
PEERS_SCALE ?= 1
.PHONY: bench-peers
bench-peers: install
	R_LIBS=$(LIB) $(RSCRIPT) bench/compare_peers.R $(PEERS_SCALE)

# The default path per column against another revision (REVISION, default
# main): CPU time and callgrind's instruction counts on the same data.
REVISION ?= main
.PHONY: bench-revision
bench-revision:
	bench/compare-revision.sh $(REVISION)

# Columns per second with one and two local workers, and a wide screen.
.PHONY: bench-parallel
bench-parallel: install
	R_LIBS=$(LIB) $(RSCRIPT) bench/parallel.R

# Pairwise runs with scattered missing values against complete data.
.PHONY: bench-pairwise
bench-pairwise: install
	R_LIBS=$(LIB) $(RSCRIPT) bench/pairwise.R

# The installed shared library, loaded by a plain C caller: the core's three
# functions are found by their plain names; internals and nothing else of
# ours is exported.
shared-library-test: install
	mkdir -p $(BUILD)
	cc -std=c99 -Wall -Wextra -pedantic -Iinst/include tests/native/shared_library_check.c \
	  -o $(BUILD)/shared_library_check -ldl -lm
	$(BUILD)/shared_library_check $(LIB)/Velqor/libs/Velqor.so
	nm -D --defined-only $(LIB)/Velqor/libs/Velqor.so | awk '{print $$3}' | grep -v '^_' | sort \
	  > $(BUILD)/exported-symbols.txt
	printf '%s\n' C_velqor_scores C_velqor_scores_ext C_velqor_scores_run C_velqor_version \
	  R_init_Velqor velqor_error_message velqor_options_init velqor_scores_core \
	  velqor_scores_ext_core velqor_scores_run_core velqor_single_score_core velqor_version \
	  velqor_version_string | diff - $(BUILD)/exported-symbols.txt
