#!/usr/bin/env bash
# Installs the family's command-line program `tarnwick` into a prefix folder (normally the family home, ~/.tarnwick)
# and writes its launcher "bin/tarnwick", which runs the prefix's own Node on the package's entry script.
#
# Shipped with ormel-desktop among its resources; the desktop runs it as
#   bash install-cli.sh --json --no-onboard --prefix P --version V --runtime-only (--npm | --install-method git
#        --git-dir D)
# and reads its output line by line: plain lines are shown and kept for error messages, lines that are JSON objects
# with an "event" member are progress events. The exit status is 0 exactly when the program was installed.
#
# Sources: the npm package "tarnwick" at version V (--npm); or a git checkout in D (--install-method git) of
# TARNWICK_INSTALL_GIT_URL at branch V, built with npm. TARNWICK_INSTALL_PACKAGE, when set, names a package tarball
# or folder that replaces the npm source (offline installations and tests). npm's own configuration (registry,
# cache, offline mode) comes from the environment as usual.
set -euo pipefail

json=0
onboard=1
prefix=""
version="latest"
method="npm"
git_dir=""
runtime_only=0

say() { printf '%s\n' "$*"; }
fail() {
  printf 'error: %s\n' "$*" >&2
  event failed "$*"
  exit 1
}
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  s=${s//$'\n'/\\n}
  printf '"%s"' "$s"
}
# A machine-readable progress line: {"event":NAME,"message":TEXT}.
event() {
  if [ "$json" = 1 ]; then
    printf '{"event":%s,"message":%s}\n' "$(json_string "$1")" "$(json_string "$2")"
  fi
}

while [ $# -gt 0 ]; do
  case "$1" in
    --json) json=1 ;;
    --no-onboard) onboard=0 ;;
    --runtime-only) runtime_only=1 ;;
    --prefix) [ $# -ge 2 ] || fail "--prefix needs a folder"; prefix=$2; shift ;;
    --version) [ $# -ge 2 ] || fail "--version needs a value"; version=$2; shift ;;
    --npm) method="npm" ;;
    --install-method) [ $# -ge 2 ] || fail "--install-method needs a value"; method=$2; shift ;;
    --git-dir) [ $# -ge 2 ] || fail "--git-dir needs a folder"; git_dir=$2; shift ;;
    *) fail "unknown argument: $1" ;;
  esac
  shift
done

[ -n "$prefix" ] || prefix="${HOME:?HOME is not set}/.tarnwick"
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac
case "$prefix" in *'"'* | *'$'* | *'`'* | *'\'* | *$'\n'* | *$'\r'*)
  fail "the prefix folder contains a character the launcher cannot quote: $prefix" ;;
esac
case "$version" in "" | -* | *[!A-Za-z0-9._+-]*) fail "not a version: $version" ;; esac
case "$method" in npm | git) ;; *) fail "unknown install method: $method" ;; esac

event start "Installing tarnwick $version into $prefix"
say "Installing tarnwick $version into $prefix"

mkdir -p "$prefix/bin" "$prefix/tools/node/bin"

# The launcher runs the prefix's own Node. Without one there, the prefix gets a link to the Node on PATH.
node_bin="$prefix/tools/node/bin/node"
if [ ! -x "$node_bin" ]; then
  system_node=$(command -v node || true)
  [ -n "$system_node" ] || fail "Node.js is not installed; install Node.js 18 or newer and retry"
  ln -sfn "$(readlink -f "$system_node")" "$node_bin"
  say "Using Node.js at $system_node"
fi
node_major=$("$node_bin" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$node_major" -ge 18 ] 2>/dev/null || fail "Node.js 18 or newer is required (found major version $node_major)"
event node "Node.js $("$node_bin" --version)"

command -v npm >/dev/null 2>&1 || fail "npm is not installed; install npm and retry"
# npm and the package's install steps run on the prefix's Node.
export PATH="$prefix/tools/node/bin:$PATH"
npm_flags=(--no-audit --no-fund --no-update-notifier --loglevel=warn)

if [ "$method" = npm ]; then
  source_spec="tarnwick@$version"
  if [ -n "${TARNWICK_INSTALL_PACKAGE:-}" ]; then
    source_spec=$TARNWICK_INSTALL_PACKAGE
    [ -e "$source_spec" ] || fail "package source not found: $source_spec"
  fi
  event npm "Installing $source_spec with npm"
  say "Installing $source_spec with npm"
  npm install --global --prefix "$prefix" "${npm_flags[@]}" "$source_spec" 2>&1 ||
    fail "npm could not install $source_spec"
  entry="$prefix/lib/node_modules/tarnwick/dist/entry.js"
else
  [ -n "$git_dir" ] || git_dir="$prefix/dev/tarnwick"
  command -v git >/dev/null 2>&1 || fail "git is not installed; install git and retry"
  if [ -d "$git_dir/.git" ]; then
    event git "Updating $git_dir"
    say "Updating $git_dir"
    git -C "$git_dir" fetch --quiet origin "$version" 2>&1 || fail "git could not fetch $version"
    git -C "$git_dir" checkout --quiet -B "$version" FETCH_HEAD 2>&1 || fail "git could not check out $version"
  else
    [ -n "${TARNWICK_INSTALL_GIT_URL:-}" ] || fail "no git source: set TARNWICK_INSTALL_GIT_URL to the repository"
    event git "Cloning $TARNWICK_INSTALL_GIT_URL"
    say "Cloning $TARNWICK_INSTALL_GIT_URL"
    mkdir -p "$(dirname "$git_dir")"
    git clone --quiet --branch "$version" "$TARNWICK_INSTALL_GIT_URL" "$git_dir" 2>&1 || fail "git could not clone $version"
  fi
  event build "Building $git_dir"
  say "Building $git_dir"
  (cd "$git_dir" && npm install "${npm_flags[@]}" 2>&1 && npm run build --if-present 2>&1) ||
    fail "npm could not build $git_dir"
  entry="$git_dir/dist/entry.js"
fi

[ -f "$entry" ] || fail "the installed package has no entry script at $entry"
entry=$(readlink -f "$entry")
case "$entry" in *'"'* | *'$'* | *'`'* | *'\'* | *$'\n'* | *$'\r'*)
  fail "the entry script's path contains a character the launcher cannot quote: $entry" ;;
esac

# npm linked its own "bin/tarnwick"; the launcher replaces it in one rename.
launcher="$prefix/bin/tarnwick"
tmp=$(mktemp "$prefix/bin/.tarnwick.XXXXXX")
trap 'rm -f "$tmp"' EXIT
{
  printf '#!/usr/bin/env bash\n'
  printf 'set -euo pipefail\n'
  printf 'exec "%s/tools/node/bin/node" "%s" "$@"\n' "$prefix" "$entry"
} >"$tmp"
chmod 0755 "$tmp"
mv -f "$tmp" "$launcher"
event launcher "Wrote $launcher"

installed=$("$launcher" --version 2>&1) || fail "the installed program does not run: $installed"
say "Installed: $installed"

if [ "$runtime_only" = 0 ] && [ "$onboard" = 1 ]; then
  say "Run \"tarnwick onboard\" to set up the gateway."
fi
event done "$installed"
exit 0
