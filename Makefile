# make run   builds, then runs the setup here against a simulated Windows profile
# make test  builds, then runs every test
# make test-container  runs `make test` as root in a fresh container, on docker or podman
# make build builds both programs and runs nothing
# make screenshots  pictures what the setup shows, under Wine, into docs/
# make verify-release FILE=PATH  checks that a release file is the build of HEAD

HOST := build/host
WIN  := build/win
EXE  := dist/FenolaDrawetiSetup.exe
# One compile more than there are cores, so that a core whose compile waits
# on the disk, or a step that runs alone (a configure, a link), leaves none
# idle for long.
JOBS := $(shell echo $$(($$(nproc) + 1)))

.PHONY: build run test release verify-release bench screenshots deps-build deps-test clean

# Both programs, and with TESTING=ON also the tests and the tools they run:
# $(call build-all,ON|OFF)
define build-all
	cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$(1)
	cmake --build $(HOST) -j $(JOBS)
	cmake -S . -B $(WIN) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$(1) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN) -j $(JOBS)
	mkdir -p dist
	cp $(WIN)/FenolaDrawetiSetup.exe $(EXE)
endef

build: deps-build
	$(call build-all,OFF)

run: build
	$(HOST)/fenola-setup

# The entries run side by side: the Wine suite takes most of the time, and the
# others, each in folders of its own, fit beside it.
test: deps-test
	$(call build-all,ON)
	cd $(HOST) && ctest -j $(JOBS) --output-on-failure

deps-build:
	@scripts/install-deps.sh build

deps-test:
	@scripts/install-deps.sh test

clean:
	rm -rf build dist

# Into dist/release/, with its record beside it; signed through a token when
# SIGN_PKCS11_MODULE, SIGN_PKCS11_KEY, SIGN_CERTS and SIGN_PIN name one, or
# when SIGN_PKCS12 and SIGN_PASSWORD name a certificate file; then its
# install step also installs the signing tool (and, for a token, the PKCS#11
# engine it reaches the token through).
release:
	@scripts/install-deps.sh release
	$(call build-all,OFF)
	scripts/release.sh

# Whether FILE, a release signed or not, is the build of HEAD: HEAD built
# afresh in folders of its own and compared byte for byte, the signature off;
# its record (FILE.buildinfo, or RECORD) says where it was built. Read from
# the environment, where make puts them, so that a path is passed as it is.
verify-release:
	@scripts/install-deps.sh verify-release
	scripts/verify-release.sh "$$FILE" $${RECORD:+"$$RECORD"}

# Side by side with the same setup built with NSIS; measures, asserts nothing.
# It drives the boxes with the tests' dialog driver, so it builds what they do.
bench:
	@scripts/install-deps.sh bench
	$(call build-all,ON)
	bench/run.sh

# The pictures of the boxes and the launcher's windows in docs/, drawn by Wine
# on a virtual X server with the tests' harness and tools. Not part of `make
# test`: it checks nothing but that each window comes.
screenshots:
	@scripts/install-deps.sh screenshots
	$(call build-all,ON)
	$(HOST)/tests/screenshots $(EXE) $(WIN)/testtools docs

# The README's `make test` (or GOAL, another target) as root in a fresh
# container of IMAGE (debian:13 unless set) on this machine's docker, else
# podman (CONTAINER_ENGINE picks one, CONTAINER_NETWORK its network), with
# the checkout's tracked files as they stand in the work tree. No install
# step here: the engine is yours, and the container installs what it needs.
# Its output also goes to build/test-container.log.
.PHONY: test-container
test-container:
	scripts/test-container.sh
