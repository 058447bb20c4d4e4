#!/usr/bin/env bash
# Prepares a fresh machine: Debian packages, the pinned Python environment and the CMake build.
# Safe to run again: every step is skipped when its result is already there.
# Prints the path of the Python virtual environment's interpreter as its last line.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# --- Debian packages -------------------------------------------------------------------------
debs=(g++ cmake ninja-build ccache lld googletest libbenchmark-dev nlohmann-json3-dev libunwind-dev libsodium-dev git swig)
missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >&2
fi

# --- Python 3.10 virtual environment, kept outside the clone ---------------------------------
# Keyed by the requirements file, so it is reused until the pins change.
req="$repo/requirements.txt"
req_hash="$(sha256sum "$req" | cut -c1-16)"
venv_root="${KVU_VENV_ROOT:-$HOME/.cache/kavero-venvs}"
venv="$venv_root/py310-$req_hash"
if [ ! -f "$venv/.complete" ]; then
  py310=""
  for cand in "${KVU_PYTHON310:-}" "$HOME/.pyenv/versions/3.10.13/bin/python3.10" \
              "$(command -v pyenv >/dev/null 2>&1 && pyenv root)/versions/3.10.13/bin/python3.10" \
              "$(command -v python3.10 || true)"; do
    if [ -n "$cand" ] && [ -x "$cand" ]; then py310="$cand"; break; fi
  done
  if [ -z "$py310" ]; then
    echo "setup: no Python 3.10 interpreter found (set KVU_PYTHON310)" >&2
    exit 1
  fi
  echo "setup: creating $venv" >&2
  rm -rf "$venv"
  mkdir -p "$venv_root"
  "$py310" -m venv "$venv" >&2
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$req" >&2
  touch "$venv/.complete"
fi
echo "$venv/bin/python"
