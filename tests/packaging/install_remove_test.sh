#!/usr/bin/env bash
# Checks that the packages depend on every shared library their programs load (the dependencies
# dh_shlibdeps computes), installs the built liftwell and sentrel packages with dpkg -i, runs each program's help, finds each
# manual page with man -w, loads the completion the way bash-completion does, checks the installed
# programs with hardening-check, then removes the packages with dpkg -r and dpkg --purge and checks
# that nothing of theirs is left.
#
#   tests/packaging/install_remove_test.sh build-package/*.deb
#
# Exit status 77 (skipped, with the reason printed) when not root or when either package is already
# installed on this machine, which the test must not take away.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

debs=()
for deb in "$@"; do
  case $deb in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
done
((${#debs[@]} == 2)) || fail "expected the liftwell and sentrel .deb files, got: ${debs[*]:-none}"

[ "$(id -u)" -eq 0 ] || skip "installing packages with dpkg -i needs root"
status_of() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || echo not-installed; }

packages=(liftwell sentrel)
for p in "${packages[@]}"; do
  [ "$(status_of "$p")" = not-installed ] || skip "package $p is already on this machine; the test would remove it"
done

owned_files=(/usr/sbin/liftwell /usr/lib/sentrel/sentrel /usr/lib/sentrel/sentrel-epoll /usr/share/man/man8/liftwell.8.gz
             /usr/share/man/man8/sentrel.8.gz /usr/share/bash-completion/completions/liftwell
             /usr/share/doc/liftwell/copyright /usr/share/doc/sentrel/copyright)
owned_dirs=(/usr/lib/sentrel /usr/share/doc/liftwell /usr/share/doc/sentrel)
for f in "${owned_files[@]}" "${owned_dirs[@]}"; do
  [ ! -e "$f" ] || fail "$f exists before the packages are installed"
done

echo "== dependencies"
# dh_shlibdeps writes Depends from the shared libraries the programs load: the package of every library
# a shipped program needs must be named there. The C++ runtime and fmt are loaded, not linked in, and
# liftwell loads libcurl, so Debian's updates of those libraries reach the programs.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
must_load() {  # program: the sonames (up to their version) it must load
  case $1 in
    */liftwell) echo libcurl.so. libstdc++.so. libfmt.so. ;;
    */sentrel | */sentrel-epoll) echo libstdc++.so. libfmt.so. ;;
  esac
}
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  # The package names alone: no versions, no alternatives.
  names=" $(sed -E 's/ *\([^)]*\)//g; s/ *\|[^,]*//g; s/, */ /g' <<<"$depends") "
  dpkg-deb -x "$deb" "$unpacked/$package"
  mapfile -t programs < <(find "$unpacked/$package/usr" -type f -perm -u+x \( -path '*/sbin/*' -o -path '*/lib/sentrel/*' \))
  ((${#programs[@]})) || fail "$package ships no program"
  for program in "${programs[@]}"; do
    needed=$(readelf -d "$program" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
    for prefix in $(must_load "$program"); do
      grep -q "^$prefix" <<<"$needed" || fail "${program#"$unpacked"} does not load ${prefix}*: $needed"
    done
    for so in $needed; do
      owners=$({ dpkg -S "*/$so" 2>/dev/null || true; } | sed -E 's|: /.*||; s/, /\n/g' | sed -E 's/:[a-z0-9]+$//' | sort -u)
      [ -n "$owners" ] || fail "no installed package has $so, which ${program#"$unpacked"} loads"
      found=0
      for owner in $owners; do [[ $names == *" $owner "* ]] && found=1; done
      ((found)) || fail "$package needs $so (from $(echo $owners)) but its Depends does not name it: $depends"
    done
  done
  echo "$package: Depends: $depends"
done

echo "== dpkg -i ${debs[*]}"
dpkg -i "${debs[@]}"
for p in "${packages[@]}"; do
  [ "$(status_of "$p")" = installed ] || fail "$p is not installed after dpkg -i: $(status_of "$p")"
done
for f in "${owned_files[@]}"; do
  [ -f "$f" ] || fail "$f is missing after the install"
done

# What each package says it owns: every file must be gone after the removal.
mapfile -t listed < <(dpkg -L "${packages[@]}" | sort -u)

echo "== help"
[ "$(command -v liftwell)" = /usr/sbin/liftwell ] || fail "liftwell is not found as /usr/sbin/liftwell on PATH"
help=$(liftwell --help) || fail "liftwell --help failed"
grep -q '^Usage: kelvane-server upgrade' <<<"$help" || fail "liftwell --help printed: $help"
sentrel_status=0
sentrel_help=$(/usr/lib/sentrel/sentrel -h 2>&1) || sentrel_status=$?
[ "$sentrel_status" -eq 2 ] || fail "sentrel -h exited with $sentrel_status, not 2"
grep -q '^Usage of sentrel:' <<<"$sentrel_help" || fail "sentrel -h printed: $sentrel_help"
! command -v sentrel >/dev/null || fail "sentrel is on PATH; it belongs in /usr/lib/sentrel only"
epoll_status=0
epoll_help=$(/usr/lib/sentrel/sentrel-epoll -h 2>&1) || epoll_status=$?
[ "$epoll_status" -eq 2 ] && grep -q '^Usage of sentrel:' <<<"$epoll_help" ||
  fail "sentrel-epoll -h exited with $epoll_status and printed: $epoll_help"

echo "== man -w"
for page in liftwell sentrel; do
  where=$(man -w 8 "$page") || fail "man -w 8 $page found nothing"
  [ "$where" = "/usr/share/man/man8/$page.8.gz" ] || fail "man -w 8 $page gave $where"
  text=$(MANWIDTH=100 man 8 "$page" 2>&1) || fail "man 8 $page failed: $text"
  for section in SYNOPSIS ENVIRONMENT "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "man 8 $page has no $section section"
  done
done

echo "== completion loaded on demand by bash-completion"
spec=$(bash -c 'source /usr/share/bash-completion/bash_completion
  __load_completion liftwell && complete -p liftwell') || fail "bash-completion did not load the liftwell completion"
[ "$spec" = "complete -F _liftwell liftwell" ] || fail "completion spec after loading: $spec"

echo "== hardening-check"
# As scripts/package: everything but control-flow protection, which Debian 12's build flags do not add.
hardening-check --nocfprotection /usr/sbin/liftwell /usr/lib/sentrel/sentrel /usr/lib/sentrel/sentrel-epoll

echo "== dpkg -r"
dpkg -r "${packages[@]}"
for p in "${packages[@]}"; do
  s=$(status_of "$p")
  [ "$s" = config-files ] || [ "$s" = not-installed ] || fail "$p after dpkg -r: $s"
done
for f in "${listed[@]}"; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "$f is left after dpkg -r"; fi
done

echo "== dpkg --purge"
dpkg --purge "${packages[@]}"
for p in "${packages[@]}"; do
  [ "$(status_of "$p")" = not-installed ] || fail "$p after dpkg --purge: $(status_of "$p")"
  ! ls /var/lib/dpkg/info/"$p".* >/dev/null 2>&1 || fail "dpkg still keeps files of $p: $(ls /var/lib/dpkg/info/"$p".*)"
done
for f in "${owned_files[@]}" "${owned_dirs[@]}"; do
  [ ! -e "$f" ] || fail "$f is left after dpkg --purge"
done
for f in "${listed[@]}"; do
  # Shared directories such as /usr/sbin stay; anything of the packages' own must be gone.
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "$f is left after dpkg --purge"; fi
done
echo "PASS: installed, used and removed ${packages[*]}"
