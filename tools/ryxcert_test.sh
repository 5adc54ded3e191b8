#!/usr/bin/env bash
# ryxcert end to end on files: a CA, a member key pair and certificate, verification, the
# private keys' modes, refusals, and a blocklist that turns the verdict.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
run() { echo "+ $*" >&2; "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# The verdict verify prints after the file name ("valid", "revoked", ...); its exit code is not 0
# for anything but valid, which the callers compare themselves.
verdict() { local o; o=$(run "$tool" verify "$@" 2>&1) || true; echo "${o##*: }"; }

run "$tool" ca --community lab --out-crt ca.crt --out-key ca.key --days 30
run "$tool" keygen --out-key a.key --out-pub a.pub
run "$tool" sign --ca-crt ca.crt --ca-key ca.key --pub a.pub --name "site a" --mac 02:00:00:00:00:0a \
    --net 10.9.0.0/24 --group ops --out-crt a.crt
for k in ca.key a.key; do
  [ "$(stat -c %a $k)" = 600 ] || fail "$k is mode $(stat -c %a $k)"
done
[ "$(verdict --ca-crt ca.crt --crt a.crt)" = valid ] || fail "a.crt not valid"
out=$(run "$tool" print --crt a.crt)
echo "$out"
for want in "name: site a" "community: lab" "mac: 02:00:00:00:00:0a" "net: 10.9.0.0/24" "group: ops"; do
  grep -qxF "$want" <<<"$out" || fail "print lacks \"$want\""
done
# No private key bytes in anything printed.
key_b64=$(sed -n 2p a.key)
! grep -qF "$key_b64" <<<"$out" || fail "print shows the private key"

# Existing files are never replaced; a key that is not the CA's signs nothing.
! run "$tool" keygen --out-key a.key --out-pub x.pub 2>/dev/null || fail "keygen replaced a key"
run "$tool" ca --community lab --out-crt ca2.crt --out-key ca2.key
! run "$tool" sign --ca-crt ca.crt --ca-key ca2.key --pub a.pub --name x --bridge --out-crt x.crt 2>/dev/null \
  || fail "signed with another CA's key"
! run "$tool" sign --ca-crt ca.crt --ca-key ca.key --pub a.pub --name x --out-crt x.crt 2>/dev/null \
  || fail "signed an edge certificate without MACs or bridge"
[ "$(verdict --ca-crt ca2.crt --crt a.crt)" = "issued by another CA" ] || fail "verified under another CA"
! run "$tool" ca --community "bad name" --out-crt c3.crt --out-key c3.key 2>/dev/null || fail "space in community"

# Revocation: by certificate file and by fingerprint; a blocklist of another CA is refused.
fp=$(run "$tool" print --crt a.crt | sed -n 's/^fingerprint: //p')
run "$tool" blocklist --ca-crt ca.crt --ca-key ca.key --serial 1 --out bl1 --revoke a.crt
run "$tool" blocklist --ca-crt ca.crt --ca-key ca.key --serial 2 --out bl2 --revoke "$fp"
run "$tool" blocklist --ca-crt ca.crt --ca-key ca.key --serial 3 --out bl0
for b in bl1 bl2; do
  [ "$(verdict --ca-crt ca.crt --crt a.crt --blocklist $b)" = revoked ] || fail "$b did not revoke"
done
[ "$(verdict --ca-crt ca.crt --crt a.crt --blocklist bl0)" = valid ] || fail "empty list revoked"
# A list from a file: comments, blank lines, fingerprints and certificate files; a line that is
# neither stops it.
{ echo "# revoked sites"; echo; for i in $(seq 1 1000); do printf '%064x\n' "$i"; done; echo "  a.crt  "; } > many
run "$tool" blocklist --ca-crt ca.crt --ca-key ca.key --serial 4 --out bl4 --revoke-list many
[ "$(verdict --ca-crt ca.crt --crt a.crt --blocklist bl4)" = revoked ] || fail "the list from a file did not revoke"
[ "$(wc -c < bl4)" -gt 40000 ] || fail "bl4 does not hold 1001 fingerprints ($(wc -c < bl4) bytes)"
echo "not-a-fingerprint" >> many
! run "$tool" blocklist --ca-crt ca.crt --ca-key ca.key --serial 5 --out bl5 --revoke-list many 2>/dev/null \
  || fail "took a line that is neither a fingerprint nor a certificate"
run "$tool" blocklist --ca-crt ca2.crt --ca-key ca2.key --serial 1 --out other --revoke a.crt
! run "$tool" verify --ca-crt ca.crt --crt a.crt --blocklist other 2>/dev/null || fail "took another CA's blocklist"
echo PASS
