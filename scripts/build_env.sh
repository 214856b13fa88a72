# Sourced by build.sh, run.sh and test.sh: exports MIRBEX_BUILD_TYPE (default:
# the first argument) and MIRBEX_BUILD_DIR (default: build for the Test type,
# build-<type> otherwise, e.g. build-release).
export MIRBEX_BUILD_TYPE=${MIRBEX_BUILD_TYPE:-$1}
if [[ "$MIRBEX_BUILD_TYPE" == Test ]]; then
  export MIRBEX_BUILD_DIR=${MIRBEX_BUILD_DIR:-build}
else
  export MIRBEX_BUILD_DIR=${MIRBEX_BUILD_DIR:-build-${MIRBEX_BUILD_TYPE,,}}
fi
