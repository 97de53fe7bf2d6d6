# Shared set-up steps of the scripts in this folder (sourced, not run).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV_ROOT="$ROOT/.venv"
PY_PACKAGES=(numpy pytest "pybind11>=3.0" "scikit-build-core>=0.10" cmake ninja)

log() { printf '==> %s\n' "$*"; }

# Debian packages with the C++ headers the build needs.
ensure_system_packages() {
    local missing=()
    [ -f /usr/include/eigen3/Eigen/Core ] || missing+=(libeigen3-dev)
    [ -f /usr/include/nanoflann.hpp ] || missing+=(libnanoflann-dev)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi
}

# What the scripts say where find_python310 finds nothing.
PY310_MISSING="CPython 3.10 not found (python3.10): README.md, section 'Set-up and the two commands', says how to get it"

# Sets PY310 to a working CPython 3.10, or stops the script with PY310_MISSING.
# Call it from the script's own shell, not inside $(...), where exit would
# leave only the substitution.
require_python310() {
    PY310=$(find_python310) || {
        echo "$PY310_MISSING" >&2
        exit 1
    }
}

# Prints the path of a working CPython 3.10 interpreter.
find_python310() {
    local candidate
    for candidate in "$(command -v python3.10 2>/dev/null)" \
        "$(pyenv root 2>/dev/null)"/versions/3.10*/bin/python3.10 \
        "$HOME"/.pyenv/versions/3.10*/bin/python3.10 /usr/local/bin/python3.10 /usr/bin/python3.10; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
            "$candidate" -c 'import sys; print(sys.executable)'
            return 0
        fi
    done
    return 1
}

# Prints the path of the default python3 interpreter (the real one behind any shim).
find_default_python() {
    python3 -c 'import sys; print(sys.executable)'
}

# ensure_venv PYTHON: creates .venv/pyX.Y with the build and test packages and
# prints its directory.
ensure_venv() {
    local python="$1" tag venv
    tag=$("$python" -c 'import sys; print("py%d.%d" % sys.version_info[:2])')
    venv="$VENV_ROOT/$tag"
    if [ ! -x "$venv/bin/python" ]; then
        log "creating virtual environment $tag" >&2
        "$python" -m venv "$venv" >&2
    fi
    if ! "$venv/bin/python" -c 'import numpy, pytest, pybind11, scikit_build_core, cmake, ninja' 2>/dev/null; then
        log "installing Python packages into $tag" >&2
        "$venv/bin/python" -m pip install -q --upgrade pip >&2
        "$venv/bin/python" -m pip install -q "${PY_PACKAGES[@]}" >&2
    fi
    printf '%s\n' "$venv"
}

# install_modules VENV [PIP_ARGS...]: builds the four extension modules into
# the venv (extra arguments go to pip, e.g. -C config settings).
install_modules() {
    local venv="$1"
    shift
    log "building and installing the modules into $(basename "$venv")"
    PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install -q --no-build-isolation "$@" "$ROOT"
}

# configure_cmake VENV BUILD_DIR [cmake args...]: a direct CMake build tree.
configure_cmake() {
    local venv="$1" dir="$2"
    shift 2
    PATH="$venv/bin:$PATH" cmake -S "$ROOT" -B "$dir" -G Ninja \
        -DPython_EXECUTABLE="$venv/bin/python" \
        -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" "$@" >/dev/null
}
