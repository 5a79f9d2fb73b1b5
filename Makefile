# The two commands of the README, and the package checks.
#   make demo      installs what is needed, builds the package and runs the
#                  example analyses on the bundled data
#   make test      the same set-up, then every test; ends with "N passed, N failed"
#   make check     R CMD check --as-cran on a built tarball
#   make document  regenerates man/ and NAMESPACE from the roxygen comments
#   make site      the pkgdown site, in docs/
#   make accuracy  the accuracy of the default answer on simulated and real
#                  data (bench/accuracy.R; half an hour on two cores)
#   make guide     builds the guide (the vignette) and installs the package
#                  with it into .lib/, so that vignette("sorvaten") opens it
#   make readme    reruns the README's examples and rewrites their output
#                  blocks (tools/readme.R); make readme-check only compares
#                  them, and fails when they differ
#   make sanitize  the tests and the demo on a build with AddressSanitizer and
#                  UndefinedBehaviorSanitizer (tools/sanitize.sh)
#   make fuzz      libFuzzer on the four input readers, FUZZ_SECONDS each
#                  (tools/fuzz.sh)
#   make valgrind  every routine and its error paths under valgrind
#                  (tools/valgrind.R)
# demo needs only the packages of `tools/deps.sh`; test also those of
# `tools/deps.sh app` (shiny, and Chromium with shinytest2 for the browser
# test), and it runs the Slurm test when `tools/deps.sh cluster` (make
# deps-cluster, as root) has installed a single-node cluster's programs
# (tools/slurm.sh starts and stops the cluster; the test is skipped, with a
# message, without them); document, check and site also those of `tools/deps.sh docs`; sanitize, fuzz and valgrind also
# the tools of `tools/deps.sh fuzz`.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := sorvaten_$(VERSION).tar.gz

# The installed library is stripped of its debug information by R itself
# (_R_SHLIB_STRIP_, the switch behind R CMD INSTALL --strip): the debug
# information of R's default -g is nine tenths of its size, and the compiler
# flags stay the user's own. `strip -S` drops only the debug sections; R's own
# default, --strip-unneeded, would also drop the symbol table through which
# R CMD check inspects the compiled code.
STRIP := _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="$${R_STRIP_SHARED_LIB:-strip -S}"

.PHONY: deps deps-docs deps-app deps-cluster sources stale install demo test native check document site clean accuracy \
	readme readme-check guide \
	sanitize fuzz valgrind

deps:
	@bash tools/deps.sh

deps-docs:
	@bash tools/deps.sh docs

deps-app:
	@bash tools/deps.sh app

deps-cluster:
	@bash tools/deps.sh cluster

# src/Makevars lists the objects by hand; a source file missing from it would
# silently drop its routines from the library.
sources:
	@listed=$$(awk '/^OBJECTS *=/ { on = 1; sub(/^OBJECTS *=/, "") } \
	                on { cont = sub(/\\$$/, ""); print; if (!cont) on = 0 }' src/Makevars \
	           | tr ' \t' '\n\n' | grep . | sort); \
	present=$$(cd src && find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$$|.o|' | sort); \
	missing=$$(printf '%s\n' "$$present" | grep -vxF "$$listed" || true); \
	extra=$$(printf '%s\n' "$$listed" | grep -vxF "$$present" || true); \
	[ -z "$$missing" ] || echo "src/Makevars: OBJECTS lacks $$(echo $$missing)"; \
	[ -z "$$extra" ] || echo "src/Makevars: OBJECTS names objects without a source: $$(echo $$extra)"; \
	[ -z "$$missing$$extra" ]

# R's make rebuilds an object only when its .cpp changes. A header is shared by
# its own folder (ptp/ and ptp/tree/ count as one) and, for host/, by every
# folder, so an object there that is not newer than the header is dropped.
stale:
	@for h in $$(find src -name '*.h'); do \
	  top=$$(echo "$$h" | cut -d/ -f2); \
	  if [ "$$top" = host ]; then scope=src; else scope=src/$$top; fi; \
	  find "$$scope" -name '*.o' ! -newer "$$h" -exec rm -f {} +; \
	done

install: deps sources stale
	@mkdir -p $(LIB)
	@$(STRIP) $(R) CMD INSTALL --no-multiarch -l $(LIB) . > $(LIB)/install.log 2>&1 || { cat $(LIB)/install.log; exit 1; }

demo: install
	@R_LIBS=$(LIB) $(RSCRIPT) tools/demo.R

native:
	@$(MAKE) -s -C tests/native

test: deps-app install native
	@R_LIBS=$(LIB) $(RSCRIPT) tools/run-tests.R

# Separate from `test`: each takes minutes and needs tools/deps.sh fuzz.
sanitize: sources stale
	@bash tools/sanitize.sh

fuzz:
	@bash tools/fuzz.sh

valgrind: install
	@bash tools/deps.sh fuzz
	@bash tools/valgrind.sh

document: deps-docs install
	@R_LIBS=$(LIB) $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	@$(MAKE) -s install

# make demo and make test install from the folder, which builds no guide;
# R CMD build runs the guide's code (the bootstrap chunks too: NOT_CRAN) and
# the tarball installs with it.
guide: deps-docs sources
	@rm -f $(TARBALL)
	@NOT_CRAN=true R_LIBS=$(LIB) $(R) CMD build --no-manual . > $(LIB)/guide.log 2>&1 || { tail -n 40 $(LIB)/guide.log; exit 1; }
	@$(STRIP) $(R) CMD INSTALL --no-multiarch -l $(LIB) $(TARBALL) >> $(LIB)/guide.log 2>&1 || { tail -n 40 $(LIB)/guide.log; exit 1; }
	@rm -f $(TARBALL)
	@echo "The guide is in .lib/: R_LIBS=.lib R, then vignette(\"sorvaten\")"

# R CMD build makes the vignettes when there are any.
# The suggested packages that tools/deps.sh app puts into .lib/ (shinytest2,
# chromote) are found there.
check: deps-docs deps-app sources
	rm -rf $(TARBALL) sorvaten.Rcheck
	R_LIBS=$(LIB) $(R) CMD build .
	R_LIBS=$(LIB) $(STRIP) $(R) CMD check --as-cran --no-manual $(TARBALL)

# The installed package in .lib/ runs the examples. pkgdown's look-ups of CRAN
# and Bioconductor (for the sidebar's links) are skipped when offline.
# The examples draw on a device whose own files (Rplot001.png, ...) land in
# docs/reference/ beside the figures the pages use; no page refers to them.
site: deps-docs install
	@R_LIBS=$(LIB) $(RSCRIPT) -e 'options(pkgdown.internet = curl::has_internet())' \
	  -e 'pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE)'
	@rm -f docs/reference/Rplot[0-9]*.png

# The README's output blocks come from running its examples; the test suite
# runs the check too (test-readme.R).
# The accuracy of the verdict rule and the consensus on simulated data sets
# whose species are known, and on real barcodes (bench/accuracy.R): runs the
# data sets not yet in bench/accuracy-cache/ (half an hour on two cores for
# the report seeds, with ten more seeds of single populations), then prints
# the table the README shows.
accuracy: install
	@R_LIBS=$(LIB) $(RSCRIPT) bench/accuracy-run.R report --cores=2 --single-populations=10
	@R_LIBS=$(LIB) $(RSCRIPT) bench/accuracy.R report

readme: install
	@R_LIBS=$(LIB) $(RSCRIPT) tools/readme.R

readme-check: install
	@R_LIBS=$(LIB) $(RSCRIPT) tools/readme.R --check

clean:
	rm -rf $(LIB) docs sorvaten_*.tar.gz sorvaten.Rcheck src/*.o src/*/*.o src/*/*/*.o src/*.so src/*.d src/*/*.d src/*/*/*.d
	$(MAKE) -s -C tests/native clean
	$(MAKE) -s -C tests/fuzz clean
	rm -rf .lib-sanitize tests/fuzz/work
