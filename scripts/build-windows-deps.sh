#!/usr/bin/env bash
# Builds the libraries of the Windows cross build from Debian's own source packages, as static
# mingw-w64 libraries, into a prefix outside the clone. The prefix is keyed by the source versions
# that apt offers, the cross compiler's version and this script's content, so only a machine's
# first run pays. Prints the prefix on its last line; the log of each package goes to the work
# directory beside it. Run as root on Debian 12 after scripts/install-windows-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

cache="${OSTRELLD_WINDOWS_CACHE:-/var/cache/ostrelld-windows}"
host=x86_64-w64-mingw32
jobs=2
# Source packages in build order, the quick ones first; GnuTLS needs gmp, nettle and libtasn1, and
# ngtcp2 needs GnuTLS.
packages=(fmtlib libsodium googletest yaml-cpp libisal openssl gmp nettle libtasn1-6 gnutls28 ngtcp2)

versions() {
  local p
  for p in "${packages[@]}"; do
    apt-cache showsrc --only-source "$p" | awk -v p="$p" '/^Version:/ { print p, $2 }' | sort -V
  done
}
available="$(versions)"
for p in "${packages[@]}"; do
  grep -q "^$p " <<<"$available" || {
    echo "no source package $p: is deb-src enabled (scripts/install-windows-deps.sh)?" >&2
    exit 1
  }
done
key="$({
  echo "$available"
  $host-g++-posix -dumpversion
  cat "$0" cmake/mingw-w64.cmake
} | sha256sum | cut -c1-16)"
prefix="$cache/$key"
work="$cache/work-$key"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

if [ -e "$prefix/.complete" ]; then
  ln -sfn "$key" "$cache/current"
  echo "$prefix"
  exit 0
fi
mkdir -p "$prefix/.built" "$work" "$cache/sources"

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
make_() { nice -n 19 make -j"$jobs" "$@"; }
autotools() { ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared "$@"; }
cmake_() {
  local src="$1"
  shift
  cmake -S "$src" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DOSTRELLD_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF "$@"
  nice -n 19 cmake --build build -j "$jobs"
  cmake --install build
}

# Unpacks the newest source version that downloads (a mirror may list a version it lacks yet).
unpack() {
  local p="$1" v
  for v in $(awk -v p="$p" '$1 == p { print $2 }' <<<"$available" | sort -rV); do
    if (cd "$cache/sources" && apt-get source -qq --download-only "$p=$v" >/dev/null 2>&1); then
      rm -rf "$work/$p" && mkdir -p "$work/$p"
      # apt checked the files against the archive's signed index; dpkg-source need not.
      dpkg-source --no-check -x "$cache/sources/${p}_${v#*:}.dsc" "$work/$p/src" >/dev/null
      echo "$p $v" >>"$prefix/versions.txt"
      return
    fi
  done
  echo "could not fetch any source version of $p" >&2
  exit 1
}

build_gmp() {
  # Debian's repack leaves out the manual, which configure still lists.
  [ -e doc/Makefile.in ] || { mkdir -p doc && printf '.DEFAULT:\n\t@:\n' >doc/Makefile.in; }
  autotools --enable-cxx=no && make_ && make install
}
build_nettle() {
  autotools --disable-documentation --disable-openssl
  make_ libnettle.a libhogweed.a
  make install-headers install-static install-pkgconfig
}
build_libtasn1-6() {
  autotools --disable-doc --disable-valgrind-tests
  make_ -C lib && make -C lib install
}
build_gnutls28() {
  # Debian's patches add a gnulib module to gl/Makefile.am; Debian regenerates the build system,
  # this file is all that needs it.
  automake gl/Makefile
  autotools --disable-doc --disable-manpages --disable-tools --disable-tests --disable-cxx \
    --disable-guile --disable-nls --disable-libdane --without-p11-kit --without-tpm --without-tpm2 \
    --without-idn --without-zlib --without-brotli --without-zstd --with-included-unistring \
    --disable-full-test-suite --disable-maintainer-mode
  make_ -C gl && make_ -C lib && make -C lib install
}
build_ngtcp2() {
  cmake_ . -DENABLE_LIB_ONLY=ON -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=OFF \
    -DENABLE_STATIC_LIB=ON
  # The headers declare the API dllimport unless told that the library is static.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DNGTCP2_STATICLIB/' "$prefix"/lib/pkgconfig/libngtcp2*.pc
  # The static libraries under the names that the .pc files link.
  mv "$prefix/lib/libngtcp2_static.a" "$prefix/lib/libngtcp2.a"
  mv "$prefix/lib/libngtcp2_crypto_gnutls_static.a" "$prefix/lib/libngtcp2_crypto_gnutls.a"
}
build_openssl() {
  nice -n 19 ./Configure mingw64 --prefix="$prefix" --libdir=lib no-shared no-tests no-engine \
    no-module
  make_ build_libs && make install_dev
  # Curve448's field multiplication is a global `gf_mul`, as is ISA-L's: in one static program
  # they collide. Ours is ISA-L's; OpenSSL's gets a name of its own.
  $host-objcopy --redefine-sym gf_mul=ossl_curve448_gf_mul "$prefix/lib/libcrypto.a"
}
build_libsodium() {
  # Debian regenerates the build system at build time; its source package has no configure.
  [ -x configure ] || autoreconf -fi
  autotools && make_ -C src && make -C src install && make install-pkgconfigDATA
}
build_yaml-cpp() { cmake_ . -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF; }
build_fmtlib() { cmake_ . -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_libisal() {
  # The autotools build insists on yasm for mingw; nasm writes win64 objects just as well.
  make_ -f Makefile.unx arch=mingw CC="$CC" AR="$AR" AS=nasm lib
  mkdir -p "$prefix/include/isa-l" "$prefix/lib/pkgconfig"
  cp include/*.h "$prefix/include/isa-l/" && cp isa-l.h "$prefix/include/"
  cp bin/isa-l.a "$prefix/lib/libisal.a"
  sed -e "s|@prefix@|$prefix|; s|@exec_prefix@|\${prefix}|; s|@libdir@|\${prefix}/lib|" \
    -e "s|@includedir@|\${prefix}/include|; s|@VERSION@|${1%%-*}|" libisal.pc.in \
    >"$prefix/lib/pkgconfig/libisal.pc"
}
build_googletest() { cmake_ . -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

for p in "${packages[@]}"; do
  [ -e "$prefix/.built/$p" ] && continue
  start=$SECONDS
  unpack "$p"
  version="$(awk -v p="$p" '$1 == p { v = $2 } END { print v }' "$prefix/versions.txt")"
  echo "building $p $version" >&2
  if ! (cd "$work/$p/src" && "build_$p" "${version#*:}") >"$work/$p/log" 2>&1; then
    tail -n 30 "$work/$p/log" >&2
    echo "building $p failed; full log: $work/$p/log" >&2
    exit 1
  fi
  echo "built $p in $((SECONDS - start)) s" >&2
  touch "$prefix/.built/$p"
done

# Asio and Beast are header-only: the cross build sees Debian's Boost headers and nothing else.
ln -sfn /usr/include/boost "$prefix/include/boost"
touch "$prefix/.complete"
rm -rf "$work"
ln -sfn "$key" "$cache/current"
echo "$prefix"
