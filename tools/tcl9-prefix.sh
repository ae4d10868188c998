#!/usr/bin/env bash
# Builds Tcl/Tk 9.0 into a prefix of the build tree, once: a later run finds
# the prefix complete and does nothing.
# Usage: tcl9-prefix.sh DIR JOBS
#   DIR/prefix    the installed Tcl and Tk (bin/tclsh9.0, bin/wish9.0, lib, include)
#   DIR/download  the source packages as fetched, kept for the next build
#   DIR/apt       a private apt state: sources list, indexes, cache
# Debian's newer suites carry the source packages tcl9.0 and tk9.0. They are
# fetched with apt-get source through a private sources list that names the
# archive and keyring of the system's own Debian entry, so the system's apt
# configuration and state stay untouched. The build uses the upstream
# tarballs (.orig) of the newest 9.0 release whose tarballs the archive
# serves, for both Tcl and Tk, checked against a .dsc's checksums.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: tcl9-prefix.sh DIR [JOBS]" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
prefix=$dir/prefix
stamp=$prefix/.quill-built
say() { echo "tcl9-prefix: $*" >&2; }
die() { say "$*"; exit 1; }

if [ -f "$stamp" ] && [ -x "$prefix/bin/tclsh9.0" ] && [ -x "$prefix/bin/wish9.0" ]; then
  exit 0
fi

# The suites that carry 9.0; trixie's files may have left the archive.
suites=${QUILL_TCL9_SUITES:-"sid trixie"}

# The Debian archive and its keyring as the system's apt sources name them:
# the first enabled "deb" entry whose URI is a Debian archive (a path ending
# in /debian, not /debian-security), in deb822 .sources files or one-line
# .list files. Read from the files themselves, so that it works before any
# index was downloaded.
system_archive() {
  local etc parts file
  etc=$(apt-config shell X Dir::Etc/f | sed -n "s/^X='\(.*\)'$/\1/p")
  etc=${etc:-/etc/apt}
  parts=$(apt-config shell X Dir::Etc::sourceparts/d | sed -n "s/^X='\(.*\)'$/\1/p")
  parts=${parts:-$etc/sources.list.d}
  for file in "$etc/sources.list" "$parts"/*.list "$parts"/*.sources; do
    [ -f "$file" ] || continue
    case $file in
      *.sources)
        awk '
          function flush() {
            if (types ~ /(^| )deb( |$)/ && enabled != "no")
              for (k = 1; k <= nu; k++) if (uri[k] ~ /\/debian\/?$/) { print uri[k], key; found = 1; exit }
            types = ""; enabled = ""; key = ""; nu = 0
          }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "types:" { types = ""; for (k = 2; k <= NF; k++) types = types " " $k; types = types " " }
          tolower($1) == "enabled:" { enabled = tolower($2) }
          tolower($1) == "signed-by:" { key = $2 }
          tolower($1) == "uris:" { for (k = 2; k <= NF; k++) uri[++nu] = $k }
          END { if (!found) flush() }' "$file" ;;
      *)
        sed -e 's/#.*//' "$file" | awk '
          $1 == "deb" {
            key = ""; k = 2
            if ($2 ~ /^\[/) {
              for (; k <= NF; k++) {
                if ($k ~ /signed-by=/) { key = $k; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
                if ($k ~ /\]$/) { k++; break }
              }
            }
            if ($k ~ /\/debian\/?$/) { print $k, key; exit }
          }' ;;
    esac
  done | head -n 1 | {
    read -r uri key || exit 1
    echo "${uri%/} ${key:-/usr/share/keyrings/debian-archive-keyring.gpg}"
  }
}
read -r archive keyring < <(system_archive) || die "no Debian archive entry (a deb line or stanza with a URI ending in /debian) in the system's apt sources"
[ -f "$keyring" ] || die "the keyring $keyring that the system's apt sources name is missing"
say "archive $archive, keyring $keyring, suites $suites"

apt_dir=$dir/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources.list"
for s in $suites; do
  echo "deb-src [signed-by=$keyring] $archive $s main" >> "$apt_dir/sources.list"
done
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
# As root apt downloads as the user _apt, who cannot write into the build tree.
[ "$(id -u)" = 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")

download=$dir/download
mkdir -p "$download"

# A suite whose index cannot be had leaves the others' to use.
if ! apt-get "${apt_opts[@]}" -qq update 2>"$apt_dir/update.log"; then
  say "apt-get update of the private sources failed:"; sed 's/^/  /' "$apt_dir/update.log" >&2
fi

# The versions of a source package the indexes list, newest first.
versions_of() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | sort -r -V
}
# The upstream release of a Debian version: 9.0.4+dfsg-2 -> 9.0.4.
upstream_of() { local u=${1#*:}; u=${u%-*}; echo "${u%%+*}"; }

# Checks a tarball against the SHA-256 that a .dsc lists for it; prints the
# .dsc that vouched for it. Any .dsc of the package that lists the file will
# do: the Debian revisions of one release share the upstream tarball. (apt-get
# itself checks every file it fetches against the signed Sources index.)
verify_tarball() {
  local tarball=$1 name sum dsc listed
  name=$(basename "$tarball")
  sum=$(sha256sum "$tarball" | cut -d' ' -f1)
  for dsc in "$download"/*.dsc; do
    [ -f "$dsc" ] || continue
    listed=$(awk -v f="$name" '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && $3 == f {print $1}' "$dsc")
    [ -n "$listed" ] || continue
    if [ "$listed" = "$sum" ]; then echo "$(basename "$dsc")"; return 0; fi
    say "$name does not match the SHA-256 in $(basename "$dsc") ($sum, listed $listed): removed"
    rm -f "$tarball"; return 1
  done
  say "no .dsc that lists $name came with it: it cannot be checked"; return 1
}

# The upstream tarball of release REL of PKG in the download folder, if any.
tarball_of() {
  local t
  for t in "$download/${1}_$2"*.orig.tar.*; do
    case $t in *.asc) continue ;; esac
    [ -f "$t" ] && { echo "$t"; return 0; }
  done
  return 1
}

# Fetches the source package PKG at the newest Debian revision of release REL
# that brings its upstream tarball and a .dsc that vouches for it; prints the
# tarball's path.
fetch_release() {
  local pkg=$1 rel=$2 v tarball dsc
  for v in $(versions_of "$pkg"); do
    [ "$(upstream_of "$v")" = "$rel" ] || continue
    say "fetching $pkg=$v"
    (cd "$download" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$v") >"$apt_dir/$pkg-$v.log" 2>&1 ||
      { say "apt-get source $pkg=$v did not fetch every file:"; grep -E '^(E|W|Err):' "$apt_dir/$pkg-$v.log" | sed 's/^/  /' >&2 || true; }
    tarball=$(tarball_of "$pkg" "$rel") || continue
    if dsc=$(verify_tarball "$tarball"); then
      say "$(basename "$tarball") matches the SHA-256 in $dsc"
      echo "$tarball"; return 0
    fi
  done
  # Offline: a tarball fetched and checked before, with its .dsc.
  if tarball=$(tarball_of "$pkg" "$rel") && dsc=$(verify_tarball "$tarball"); then
    say "$(basename "$tarball") (fetched before) matches the SHA-256 in $dsc"
    echo "$tarball"; return 0
  fi
  say "no checked upstream tarball of $pkg $rel: the archive served none, or no .dsc for it"
  return 1
}

releases=$( { versions_of tcl9.0; versions_of tk9.0; } | while read -r v; do upstream_of "$v"; done |
            grep '^9\.0\.' | sort -u | sort -r -V || true)
# Offline, a release fetched earlier is used again.
if [ -z "$releases" ]; then
  say "the indexes of $suites list no 9.0 release of tcl9.0 and tk9.0; looking for one fetched before"
  releases=$(ls "$download" 2>/dev/null | sed -n 's/^tcl9\.0_\(9\.0\.[0-9]*\).*\.orig\.tar\..*/\1/p' | sort -u | sort -r -V)
fi

tcl_tar="" tk_tar="" release=""
for rel in $releases; do
  if tcl_tar=$(fetch_release tcl9.0 "$rel") && tk_tar=$(fetch_release tk9.0 "$rel"); then
    release=$rel; break
  fi
  say "Tcl/Tk $rel cannot be used; trying an older release"
  tcl_tar="" tk_tar=""
done
[ -n "$release" ] || die "no Tcl/Tk 9.0 release could be fetched and checked from $archive ($suites): see the messages above and $apt_dir"
say "Tcl/Tk $release: $(basename "$tcl_tar"), $(basename "$tk_tar")"

# Unpacks and builds each into the prefix.
src=$dir/src
rm -rf "$src" "$prefix"
mkdir -p "$src" "$prefix"
tar -xf "$tcl_tar" -C "$src"
tar -xf "$tk_tar" -C "$src"
tcl_src=$(ls -d "$src"/tcl* 2>/dev/null | head -n 1 || true)
tk_src=$(ls -d "$src"/tk* 2>/dev/null | head -n 1 || true)
[ -d "$tcl_src/unix" ] || die "no unix/ folder in the Tcl tarball ($(ls "$src"))"
[ -d "$tk_src/unix" ] || die "no unix/ folder in the Tk tarball ($(ls "$src"))"
build_one() {
  local name=$1 srcdir=$2; shift 2
  say "building $name $release into $prefix"
  mkdir -p "$srcdir/unix/quill-build"
  (cd "$srcdir/unix/quill-build" &&
   ../configure --prefix="$prefix" --exec-prefix="$prefix" "$@" &&
   make -j "$jobs" && make install) >"$dir/$name-build.log" 2>&1 ||
    { tail -n 30 "$dir/$name-build.log" >&2; die "building $name failed: $dir/$name-build.log"; }
}
build_one tcl "$tcl_src" --enable-shared
build_one tk "$tk_src" --enable-shared --with-tcl="$prefix/lib" --enable-xft
[ -x "$prefix/bin/tclsh9.0" ] && [ -x "$prefix/bin/wish9.0" ] || die "the build left no tclsh9.0 and wish9.0 in $prefix/bin"
echo "$release" > "$stamp"
say "Tcl/Tk $release ready in $prefix"
