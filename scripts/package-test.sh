#!/usr/bin/env bash
# Builds each package and uses it the way its user would:
#   library  the module alone (VARDO_MODULE_ONLY) built as the subproject of
#            tests/consumer, with the source tree added to it, and run; the
#            module's install (component module of the release tree) in a
#            scratch prefix, tests/consumer built against it through the CMake
#            package (shared and static) and through pkg-config, and run;
#   deb      the command's .deb from the release preset (cpack), installed
#            with apt-get (root only), smoke-tested, removed; it must hold the
#            manual page and completions the command gives at build time;
#   python   `pip install --no-build-isolation .` into a scratch venv, offline,
#            then imported with the stubs in place.
# Each configuration compiles once: the library and the deb come from one
# release tree, and the module-only configuration is the consumer's
# subproject build, whose compiles the pip build takes from ccache.
# Usage: scripts/package-test.sh [library|deb|python ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
packages=("$@")
[ ${#packages[@]} -eq 0 ] && packages=(library deb python)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths inside the checkout hashed relative to the build folder: the same
# source compiled from two folders at one depth is one cache entry.
export CCACHE_BASEDIR="$root"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The release tree, configured and built once for the library and the deb.
release_built=0
release_tree() {
  [ "$release_built" -eq 1 ] && return
  cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr -DVARDO_TESTS=OFF >/dev/null
  cmake --build --preset release --target panelauth panelauth_extras vardo_module_shared vardo_module vardo_codec
  release_built=1
}

# The module-only configuration, built as a panel's build would take it: the
# source tree as the subproject of tests/consumer. Inside the checkout at the
# depth of pip's build folder (build/temp.<platform>/cmake), so that with
# CCACHE_BASEDIR set to the checkout the pip build's compiles of the module
# are the same commands and come from the cache.
subproject=build/package/consumer-sub

library() {
  echo "== library: the module alone, as a subproject, installed and used"
  echo "-- consumer (the source tree as its subproject, VARDO_MODULE_ONLY)"
  cmake -S tests/consumer -B "$subproject" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCONSUMER_SUBPROJECT="$root" "${launcher[@]}" >/dev/null
  cmake --build "$subproject"
  # The subproject is the module alone: no command, no native host.
  local beyond
  beyond="$(find "$subproject/panelauth" \( -name 'libvardo_host_*' -o -name 'libvardo_redis*' -o -name panelauth \) \
    -type f)"
  if [ ! -f "$subproject/panelauth/libpanelauth.so.0.1.0" ] || [ -n "$beyond" ]; then
    echo "the module-only subproject did not build the module alone" >&2
    exit 1
  fi
  "$subproject/consumer"

  local build=build/release prefix="$scratch/prefix"
  release_tree
  cmake --install "$build" --prefix "$prefix" --component module >/dev/null
  local libdir
  libdir="$(dirname "$(find "$prefix" -name 'libpanelauth.so.*.*.*' | head -1)")"
  # A versioned shared library whose soname is what links record.
  local soname
  soname="$(objdump -p "$libdir"/libpanelauth.so | awk '$1 == "SONAME" {print $2}')"
  [ "$soname" = "libpanelauth.so.0.1" ] || { echo "unexpected soname: $soname" >&2; exit 1; }
  [ -f "$libdir/libvardo_module.a" ] && [ -f "$libdir/libvardo_api.a" ] && [ -f "$libdir/libvardo_codec.a" ]
  [ -f "$prefix/include/panelauth/class/panelAuth.hpp" ]
  [ ! -e "$prefix/include/panelauth/class/internal.hpp" ]

  local variant
  for variant in shared static pkgconfig; do
    local flags=(-DCMAKE_PREFIX_PATH="$prefix")
    [ "$variant" = static ] && flags+=(-DCONSUMER_STATIC=ON)
    [ "$variant" = pkgconfig ] && flags+=(-DCONSUMER_PKGCONFIG=ON)
    PKG_CONFIG_PATH="$libdir/pkgconfig" cmake -S tests/consumer -B "$scratch/consumer-$variant" -G Ninja \
      "${flags[@]}" "${launcher[@]}" >/dev/null
    cmake --build "$scratch/consumer-$variant" >/dev/null
    echo "-- consumer ($variant)"
    LD_LIBRARY_PATH="$libdir" "$scratch/consumer-$variant/consumer"
  done
  # The static consumer carries the module inside; the others load it.
  local loads
  loads="$(ldd "$scratch/consumer-static/consumer")"
  if grep -q libpanelauth <<<"$loads"; then
    echo "the static consumer loads libpanelauth" >&2
    exit 1
  fi
  loads="$(LD_LIBRARY_PATH="$libdir" ldd "$scratch/consumer-shared/consumer")"
  grep -q "libpanelauth.so.0.1 => $libdir" <<<"$loads"

  echo "-- consumer (pkg-config --cflags --libs panelauth, by hand)"
  local pc
  pc="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs panelauth)"
  [ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion panelauth)" = "0.1.0" ]
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++20 tests/consumer/main.cpp $pc -o "$scratch/consumer-pc"
  LD_LIBRARY_PATH="$libdir" "$scratch/consumer-pc"
  grep -rq --include=panelauthConfigVersion.cmake 'panelauth_LICENSE "MIT"' "$prefix"
}

deb() {
  echo "== deb: the command's package"
  local build=build/release
  release_tree
  rm -f "$build"/panelauth_*.deb
  (cd "$build" && cpack -G DEB -C RelWithDebInfo >/dev/null)
  local deb
  deb="$(ls "$build"/panelauth_*.deb)"
  echo "-- $deb"
  dpkg-deb --field "$deb" Package Version Depends
  local files
  files="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
  for f in ./usr/bin/panelauth ./etc/default/panelauth ./usr/lib/systemd/system/panelauth-serve.service \
    ./usr/share/doc/panelauth/copyright ./usr/share/man/man1/panelauth.1.gz \
    ./usr/share/bash-completion/completions/panelauth ./usr/share/zsh/vendor-completions/_panelauth \
    ./usr/share/locale/zh_CN/LC_MESSAGES/panelauth.mo; do
    grep -qx "$f" <<<"$files" || { echo "the package lacks $f" >&2; exit 1; }
  done
  # The settings may hold the Redis password: root's alone.
  # (the listing first, whole: grep -q ending the pipe early would fail it under pipefail)
  local listing
  listing="$(dpkg-deb --contents "$deb")"
  grep -q '^-rw------- root/root .* ./etc/default/panelauth$' <<<"$listing" ||
    { echo "the package's /etc/default/panelauth is not private to root" >&2; exit 1; }
  local control
  control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
  grep -qx /etc/default/panelauth <<<"$control"
  # Depends from the binary's own libraries (shlibdeps).
  control="$(dpkg-deb --field "$deb" Depends)"
  grep -q libcurl <<<"$control" && grep -q libmicrohttpd <<<"$control"
  # Nothing of the library's in the administrator's package.
  if grep -q 'include/panelauth\|libvardo\|\.a$' <<<"$files"; then
    echo "the command's package holds the library's files" >&2
    exit 1
  fi

  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the package was built and checked, but not installed"
    return
  fi
  apt-get install -y -qq "./$deb" >/dev/null
  local help
  help="$(/usr/bin/panelauth --help 2>&1)"
  grep -q demo <<<"$help"
  local version
  version="$(/usr/bin/panelauth --version)"
  echo "$version"
  grep -qF "$(dpkg-deb --field "$deb" Version)" <<<"$version"
  [ "$(stat -c %a /etc/default/panelauth)" = 600 ]
  bash -c 'source /usr/share/bash-completion/completions/panelauth && complete -p panelauth' >/dev/null
  zcat /usr/share/man/man1/panelauth.1.gz | grep -q '^\.TH PANELAUTH'
  local demo="$scratch/demo"
  mkdir -p "$demo"
  # In the default language (Chinese), which needs the installed catalogue.
  if ! (cd "$demo" && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG timeout 300 /usr/bin/panelauth demo \
    </dev/null >"$scratch/demo.log" 2>&1); then
    cat "$scratch/demo.log" >&2
    echo "panelauth demo failed from the installed package" >&2
    apt-get remove -y -qq panelauth >/dev/null
    exit 1
  fi
  tail -3 "$scratch/demo.log"
  grep -q '商店目录' "$scratch/demo.log" || { echo "the installed demo does not speak Chinese" >&2; exit 1; }
  # A failing doctor in Chinese names its cause readably, whatever the locale:
  # the C library's own texts must not come out as "?".
  local env_case doctor_out
  for env_case in "" "LANG=zh_CN.UTF-8" "LANG=C.UTF-8" "LC_ALL=C"; do
    doctor_out="$(cd "$demo" && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG $env_case /usr/bin/panelauth doctor \
      --panel "$scratch/no-panel" --cloud https://127.0.0.1:9/api/ --home https://127.0.0.1:9 --connect-timeout 2 \
      --timeout 2 </dev/null 2>&1 || true)"
    if ! grep -q '127.0.0.1:9: Connection refused' <<<"$doctor_out" || grep -q '??' <<<"$doctor_out" ||
      ! grep -q '主机设置' <<<"$doctor_out"; then
      echo "$doctor_out" >&2
      echo "the installed doctor (${env_case:-no locale}) does not say its cause readably in Chinese" >&2
      apt-get remove -y -qq panelauth >/dev/null
      exit 1
    fi
  done
  apt-get remove -y -qq --purge panelauth >/dev/null
  [ ! -e /usr/bin/panelauth ] && [ ! -e /etc/default/panelauth ]
  echo "installed, ran and removed"
}

python() {
  echo "== python: pip install, offline"
  if ! /usr/bin/python3 -m pip --version >/dev/null 2>&1; then
    echo "python3-pip is not installed: skipped"
    return
  fi
  local venv="$scratch/venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  # No index: everything the build needs is Debian's.
  CMAKE_BUILD_PARALLEL_LEVEL=2 PIP_NO_INDEX=1 "$venv/bin/pip" install -q --no-build-isolation "$root"
  local site
  site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
  [ -f "$site/panelAuth-stubs/__init__.pyi" ] && [ -f "$site/panelAuth.pyi" ]
  local shown
  shown="$("$venv/bin/pip" show vardo-panelauth)"
  grep -qx "License: MIT" <<<"$shown"
  (cd "$scratch" && PYTHONPATH="$root/tests/python" "$venv/bin/python" -c '
import panelAuth, inspect
assert "get_buy_code" in dir(panelAuth.panelAuth)
assert panelAuth.panelAuth.get_buy_code.__doc__
print("imported", panelAuth.__file__)')
}

for package in "${packages[@]}"; do
  case "$package" in
    library | deb | python) "$package" ;;
    *)
      echo "unknown package: $package (library, deb, python)" >&2
      exit 2
      ;;
  esac
done
echo "package tests passed: ${packages[*]}"
