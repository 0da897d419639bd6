#!/usr/bin/env bash
# Release build with the relay address and enrollment token built in.
#
#   ./build.sh wss://relay.example.net TOKEN [MASTER ...]
#
# The build identifier is the current time as YYYYMMDDhhmm (UTC), so later
# builds compare greater. MASTER names are admitted without a question.
set -euo pipefail
cd "$(dirname "$0")"
if [[ $# -lt 2 ]]; then
  echo "usage: $0 wss://RELAY TOKEN [UNATTENDED_MASTER ...]" >&2
  exit 2
fi
server="$1"
token="$2"
shift 2
if [[ "$server" != wss://* ]]; then
  echo "build.sh: the relay address must start with wss://" >&2
  exit 2
fi
if [[ ! "$token" =~ ^[0-9a-f]{32}$ ]]; then
  echo "build.sh: the token must be 32 lower-case hexadecimal digits" >&2
  exit 2
fi
masters="$(IFS=';'; echo "$*")"
build_id="$(date -u +%Y%m%d%H%M)"

scripts/bootstrap
cmake --preset release \
  -DQUENDO_SERVER="$server" \
  -DQUENDO_ENROLL_TOKEN="$token" \
  -DQUENDO_UNATTENDED_MASTERS="$masters" \
  -DQUENDO_BUILD="$build_id"
cmake --build --preset release
echo "built build/release/src/app/quendo (build $build_id)"
