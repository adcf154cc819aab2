#!/usr/bin/env bash
# Local stand-in for the download service the launcher talks to: nginx on
# loopback over TLS, serving generated sample bundles and their manifest, so
# dev builds work out of the box and end-to-end tests have a real peer.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
content_py=$here/content.py
# Debian's own interpreter when there is one: a version manager's shim on PATH costs a second per call.
python=$(command -v /usr/bin/python3 || command -v python3 || true)

usage() {
  cat <<'EOF'
Usage: service.sh COMMAND [ARGS] [--state-dir DIR] [--port N] [--delta-tool PATH]

Local HTTPS download service for developing and testing the launcher.

Commands:
  prepare               create what is missing: dev CA, server certificate,
                        sample apps, manifest, empty Applications/
  start                 prepare, start nginx in the background, wait until the
                        manifest is served, print the service base
  stop                  stop the service
  status                say whether it runs (exit 0) or not (exit 3) and what
                        it publishes
  publish APP VERSION [--size MIB | --from-bundle PATH] [--no-delta] [--unsigned]
                        rebuild APP (torvane, brisnel or quilmet) at VERSION
                        and update the manifest; --size pads the bundle so a
                        download lasts long enough to watch; --from-bundle
                        publishes the bundle folder PATH as it is (links stay
                        links, modes kept, Info.plist untouched); --no-delta
                        publishes no file list or patch sets for it, so that
                        an update fetches the archive; --unsigned
                        leaves the signature as it was, so that it no longer
                        matches
  throttle RATE|off     limit each archive download to RATE bytes a second
                        (e.g. 200k, 1m); kept until turned off
  cut PERCENT|off       drop the connection of every archive response once it
                        has carried PERCENT % of the archive (ranges and ETags
                        still served as usual); kept until turned off
  stall PERCENT|off     send no archive byte past PERCENT % of the archive,
                        ranged requests for the rest included, and keep each
                        such connection open and silent until the client
                        hangs up; kept until turned off
  corrupt ENTRY [--unsigned]
                        make the manifest carry a wrong digest for the archive
                        of ENTRY (an app or launcher); --unsigned leaves the
                        signature as it was, so that it no longer matches
  repair ENTRY          give ENTRY its true digest back
  launcher VERSION [--broken | --from-bundle PATH]
                        publish a launcher update at VERSION: by default a
                        sample bundle that logs its start to launcher.log;
                        --broken leaves out Contents/MacOS/meridane-launcher;
                        --from-bundle packages a built launcher bundle with its
                        CFBundleShortVersionString set to VERSION
  public-key            print the development signing key's public half (made
                        on first use), the value for MERIDANE_UPDATE_KEYS
  reset                 republish everything at the initial versions (Torvane
                        1.2.0, Brisnel 0.9.1, Quilmet 0.3.0, launcher 0.4.25)

Options:
  --state-dir DIR   or MERIDANE_DEV_DIR; default ~/.local/share/meridane-launcher-dev
  --port N          or MERIDANE_SERVICE_PORT; default 8443. The service base is
                    https://localhost:N. Commands other than start use the
                    port of the running instance.
  --delta-tool PATH or MERIDANE_DELTA_TOOL; the meridane-delta that makes the
                    delta files; default: the first of build/dev, build/local
                    and build/e2e of this repository. Without one, versions are
                    published without delta files, with a warning.

Every manifest is published with "serial" and "expires" and signed with a
development Ed25519 key made on first use (signing/, never in the repository);
its signature is served at /downloads/version.json.sig.

Every app version published gets /downloads/<app>/<version>/files.json (its
file list) and files.json.zst (the same, packed), from-<older>.patch (a patch set from each of the app's three
versions before it) and delta.json (their index), named in the manifest by
"delta_url_mac", "sha256_delta_mac" and "size_delta_mac". The bundles of an app's last four
versions are kept in builds/<app>/<version>/.

The state dir holds everything generated: ca/ca.pem (the CA to trust),
server.pem, www/, nginx/ (config, pid, logs), Applications/ (the dev
applications folder), apps.log and launcher.log (sample starts).
Publishing works while the service runs: files are replaced atomically.
EOF
}

die() { echo "service.sh: $*" >&2; exit 1; }
note() { echo "service.sh: $*" >&2; }

# --- arguments -----------------------------------------------------------------

opt_state="" opt_port="" opt_delta="" args=()
while (($#)); do
  case $1 in
    --state-dir|--port|--delta-tool)
      (($# >= 2)) || die "$1 needs a value"
      case $1 in
        --port) opt_port=$2 ;;
        --state-dir) opt_state=$2 ;;
        *) opt_delta=$2 ;;
      esac
      shift 2 ;;
    --state-dir=*) opt_state=${1#*=}; shift ;;
    --port=*) opt_port=${1#*=}; shift ;;
    --delta-tool=*) opt_delta=${1#*=}; shift ;;
    -h|--help|help) usage; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done
((${#args[@]})) || { usage >&2; exit 2; }
command=${args[0]}
args=("${args[@]:1}")

state=${opt_state:-${MERIDANE_DEV_DIR:-${HOME:?HOME is not set}/.local/share/meridane-launcher-dev}}
[[ $state == /* ]] || state=$PWD/$state
# The path is written into nginx's config, where quotes, backslashes and $ have a meaning.
[[ $state != *[\"\\\$]* && $state != *[[:cntrl:]]* ]] || die "unsupported characters in state dir: $state"

requested_port=${opt_port:-${MERIDANE_SERVICE_PORT:-}}
if [[ -n $requested_port ]]; then
  [[ $requested_port =~ ^[0-9]{1,5}$ ]] && ((requested_port >= 1 && requested_port <= 65535)) \
    || die "invalid port: $requested_port"
fi

ca_dir=$state/ca
ca_pem=$ca_dir/ca.pem
ca_key=$ca_dir/ca.key
server_pem=$state/server.pem
server_key=$state/server.key
www=$state/www
ngx_dir=$state/nginx
ngx_conf=$ngx_dir/nginx.conf
ngx_pid=$ngx_dir/nginx.pid
ngx_err=$ngx_dir/error.log
port_file=$ngx_dir/port
throttle_file=$state/throttle
cut_file=$state/cut
stall_file=$state/stall
signing_dir=$state/signing
signing_key=$signing_dir/dev-key.pem
public_key_file=$signing_dir/public-key
signing_tool=$(cd "$here/../signing" && pwd)/manifest.sh
cutter_py=$here/cutter.py
cutter_pid=$ngx_dir/cutter.pid
cutter_sock=$ngx_dir/cutter.sock
inner_sock=$ngx_dir/inner.sock

# --- helpers -------------------------------------------------------------------

nginx_bin=""
find_nginx() {
  # /usr/sbin is not on an ordinary user's PATH on Debian.
  nginx_bin=$(command -v nginx || true)
  [[ -n $nginx_bin ]] || { [[ -x /usr/sbin/nginx ]] && nginx_bin=/usr/sbin/nginx; } \
    || die "nginx not found (Debian: apt-get install -y nginx-light)"
}

need_tools() {
  local tool missing=()
  for tool in openssl zip curl flock; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [[ -n $python ]] || missing+=(python3)
  ((${#missing[@]} == 0)) || die "missing tools: ${missing[*]} (Debian packages: openssl zip python3 curl util-linux)"
}

lock() {
  # Private: it holds the CA that test builds trust.
  (umask 077 && mkdir -p "$state")
  exec 9>"$state/.lock"
  flock -w 60 9 || die "another service.sh is busy with $state"
}

# Process checks read /proc directly: slim Debian images come without procps.
alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

children_of() {
  local file stat ppid
  for file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$file" || continue
    read -r _ ppid _ <<<"${stat##*) }"
    if [[ $ppid == "$1" ]]; then file=${file#/proc/}; echo "${file%/stat}"; fi
  done
}

# The pid of our nginx master, if it runs; a stale pid file or a recycled pid does not count.
running_pid() {
  local pid cmdline
  [[ -f $ngx_pid ]] || return 1
  pid=$(<"$ngx_pid")
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmdline == *"$ngx_conf"* ]] || return 1
  echo "$pid"
}

running_port() { [[ -f $port_file ]] && cat "$port_file"; }

cutter_wanted() { [[ -f $cut_file || -f $stall_file ]]; }

# The base that manifests are written for: the running instance's, else the requested one.
current_base() {
  local port
  if running_pid >/dev/null && port=$(running_port); then
    if [[ -n $requested_port && $requested_port != "$port" ]]; then
      note "the service runs on port $port; using that rather than $requested_port"
    fi
  else
    port=${requested_port:-8443}
  fi
  echo "https://localhost:$port"
}

# The builds ./run.sh and tests/e2e/run.sh make carry meridane-delta; any of them will do, the
# formats being the same. None found is not an error: content.py publishes without delta files
# and says so.
delta_tool() {
  local tool=${opt_delta:-${MERIDANE_DELTA_TOOL:-}} preset
  if [[ -n $tool ]]; then
    [[ $tool == /* ]] || tool=$PWD/$tool
    echo "$tool"
    return
  fi
  for preset in dev local e2e; do
    tool=$here/../../build/$preset/meridane-delta
    if [[ -f $tool && -x $tool ]]; then
      (cd "${tool%/*}" && echo "$PWD/meridane-delta")
      return
    fi
  done
}

content() {
  "$python" "$content_py" --state-dir "$state" --signing-key "$signing_key" --delta-tool "$(delta_tool)" "$@"
}

# The development signing key, made once and reused like the CA: builds that list its public half
# keep accepting what the service signs.
ensure_signing_key() {
  (umask 077 && mkdir -p "$signing_dir")
  chmod 700 "$signing_dir"
  if [[ ! -s $signing_key ]]; then
    note "creating the development signing key in $signing_dir"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$signing_key.tmp")
    mv "$signing_key.tmp" "$signing_key"
    rm -f "$public_key_file"
  fi
  if [[ ! -s $public_key_file ]]; then
    "$signing_tool" public-key "$signing_key" >"$public_key_file.tmp"
    mv "$public_key_file.tmp" "$public_key_file"
  fi
}

# --- certificates --------------------------------------------------------------

write_openssl_config() {
  cat >"$ca_dir/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
}

make_ca() {
  note "creating the dev CA in $ca_dir"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$ca_key.tmp" 2>/dev/null
  chmod 600 "$ca_key.tmp"
  openssl req -x509 -new -key "$ca_key.tmp" -sha256 -days 3650 -config "$ca_dir/openssl.cnf" \
    -extensions ca -subj "/O=Meridane Launcher development/CN=Meridane Launcher Dev CA" -out "$ca_pem.tmp"
  mv "$ca_key.tmp" "$ca_key"
  mv "$ca_pem.tmp" "$ca_pem"
}

make_server_cert() {
  note "creating the server certificate for localhost"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$server_key.tmp" 2>/dev/null
  chmod 600 "$server_key.tmp"
  openssl req -new -key "$server_key.tmp" -config "$ca_dir/openssl.cnf" -subj "/CN=localhost" \
    -out "$ca_dir/server.csr"
  # 825 days is the longest validity macOS accepts for a server certificate.
  openssl x509 -req -in "$ca_dir/server.csr" -CA "$ca_pem" -CAkey "$ca_key" \
    -set_serial "0x$(openssl rand -hex 12)" -days 825 -sha256 \
    -extfile "$ca_dir/openssl.cnf" -extensions server -out "$server_pem.tmp" 2>/dev/null
  rm -f "$ca_dir/server.csr"
  mv "$server_key.tmp" "$server_key"
  mv "$server_pem.tmp" "$server_pem"
}

ensure_certs() {
  mkdir -p "$ca_dir"
  chmod 700 "$ca_dir"
  write_openssl_config
  # Made once and reused: dev builds and browsers keep trusting the same CA.
  if [[ ! -s $ca_pem || ! -s $ca_key ]] || ! openssl x509 -checkend 86400 -noout -in "$ca_pem" >/dev/null; then
    make_ca
  fi
  if [[ ! -s $server_pem || ! -s $server_key ]] \
     || ! openssl x509 -checkend 86400 -noout -in "$server_pem" >/dev/null \
     || ! openssl verify -CAfile "$ca_pem" "$server_pem" >/dev/null 2>&1; then
    make_server_cert
  fi
}

# --- nginx ---------------------------------------------------------------------

has_ipv6_loopback() {
  grep -qs '^0\{31\}1 ' /proc/net/if_inet6
}

write_nginx_config() {
  local port=$1 user_line="" listen6="" temp_paths="" limit="" module build
  # nginx only switches users when started as root; keep its workers as the
  # invoking user so they can read the state dir.
  ((EUID != 0)) || user_line="user $(id -un) $(id -gn);"
  ! has_ipv6_loopback || listen6="listen [::1]:$port ssl;"
  [[ ! -f $throttle_file ]] || limit="limit_rate $(<"$throttle_file");"
  # Cut and stall: archives pass through cutter.py, which drops or stalls each response
  # part-way, from an inner server on a socket that serves them exactly as the front does
  # otherwise. A stall stays silent until the client gives up, not until nginx's read timeout.
  local archive_files="            alias \"$www/archives/\$1.zip\";
            default_type application/zip;"
  local archives=$archive_files inner=""
  if cutter_wanted; then
    archives="            proxy_pass \"http://unix:$cutter_sock\";
            proxy_buffering off;
            proxy_read_timeout 1h;"
    inner="
    server {
        listen \"unix:$inner_sock\";
        location ~ ^/downloads/(torvane|brisnel|quilmet|launcher)/macos\$ {
$archive_files
        }
    }"
  fi
  # The compiled-in temp paths live under /var/lib/nginx, which an ordinary user cannot write.
  build=$("$nginx_bin" -V 2>&1)
  for module in client_body proxy fastcgi uwsgi scgi; do
    if [[ $module == client_body || $build != *"--without-http_${module}_module"* ]]; then
      temp_paths+="    ${module}_temp_path \"$ngx_dir/tmp/$module\";"$'\n'
    fi
  done
  mkdir -p "$ngx_dir/tmp"
  cat >"$ngx_conf.tmp" <<EOF
# Written by service.sh at every start; change the script, not this file.
worker_processes 1;
pid "$ngx_pid";
error_log "$ngx_err" warn;
$user_line

events {
    worker_connections 256;
}

http {
    access_log "$ngx_dir/access.log";
$temp_paths
    server_tokens off;
    sendfile on;
    types { }
    default_type application/octet-stream;

    server {
        listen 127.0.0.1:$port ssl;
        $listen6
        server_name localhost;
        ssl_certificate "$server_pem";
        ssl_certificate_key "$server_key";
        ssl_protocols TLSv1.2 TLSv1.3;

        # The query string (?t=...) only defeats caches on the way; the
        # answer is always the current file, in full.
        location = /downloads/version.json {
            alias "$www/downloads/version.json";
            default_type application/json;
            add_header Cache-Control "no-cache" always;
            etag off;
            if_modified_since off;
        }

        location = /downloads/version.json.sig {
            alias "$www/downloads/version.json.sig";
            default_type text/plain;
            add_header Cache-Control "no-cache" always;
            etag off;
            if_modified_since off;
        }

        location ~ ^/downloads/(torvane|brisnel|quilmet|launcher)/macos\$ {
$archives
            $limit
        }

        # An app version's delta files; versions and file names as content.py writes them.
        location ~ ^/downloads/(torvane|brisnel|quilmet)/([0-9A-Za-z][0-9A-Za-z.+-]*)/(files|delta)\.json\$ {
            alias "$www/downloads/\$1/\$2/\$3.json";
            default_type application/json;
            add_header Cache-Control "no-cache" always;
        }

        location ~ ^/downloads/(torvane|brisnel|quilmet)/([0-9A-Za-z][0-9A-Za-z.+-]*)/files\.json\.zst\$ {
            alias "$www/downloads/\$1/\$2/files.json.zst";
            default_type application/zstd;
            add_header Cache-Control "no-cache" always;
        }

        location ~ ^/downloads/(torvane|brisnel|quilmet)/([0-9A-Za-z][0-9A-Za-z.+-]*)/(from-[0-9A-Za-z][0-9A-Za-z.+-]*\.patch)\$ {
            alias "$www/downloads/\$1/\$2/\$3";
        }

        location / {
            default_type text/plain;
            return 404 "Not Found\n";
        }
    }$inner
}
EOF
  mv "$ngx_conf.tmp" "$ngx_conf"
}

wait_until_served() {
  local base=$1 deadline=$((SECONDS + 15))
  while ((SECONDS < deadline)); do
    if curl -fsS -o /dev/null --max-time 2 --cacert "$ca_pem" "$base/downloads/version.json?t=$(date +%s)" 2>/dev/null; then
      return 0
    fi
    running_pid >/dev/null || return 1
    sleep 0.1
  done
  return 1
}

stop_nginx() {
  local pid children deadline
  pid=$(running_pid) || { rm -f "$ngx_pid" "$port_file"; return 1; }
  children=$(children_of "$pid")
  # TERM is nginx's fast shutdown: downloads in flight are cut, which is what a test teardown wants.
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + 5))
  while ((SECONDS < deadline)); do
    alive "$pid" || break
    sleep 0.05
  done
  local p
  for p in $pid $children; do
    if alive "$p"; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  rm -f "$ngx_pid" "$port_file"
}

# --- commands ------------------------------------------------------------------

# Folders the dev build and the sample apps expect; content.py completes the sample content
# on each of its commands.
prepare_folders() {
  mkdir -p "$state/Applications"
  touch "$state/apps.log"
  ensure_signing_key
}

prepare() {
  ensure_certs
  prepare_folders
  content --base "$(current_base)" prepare
}

cmd_start() {
  local pid port base
  find_nginx
  lock
  if pid=$(running_pid); then
    base=$(current_base)
    note "already running (pid $pid)"
    echo "$base"
    return 0
  fi
  port=${requested_port:-8443}
  base="https://localhost:$port"
  rm -f "$ngx_pid" "$port_file"
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    die "port $port is already in use (--port or MERIDANE_SERVICE_PORT picks another)"
  fi
  prepare
  ! cutter_wanted || start_cutter
  write_nginx_config "$port"
  # fd 9 holds the state-dir lock; nginx must not inherit it or the lock would outlive this command.
  if ! "$nginx_bin" -p "$ngx_dir/" -c "$ngx_conf" -e "$ngx_err" 9>&-; then
    die "nginx did not start (see $ngx_err)"
  fi
  echo "$port" >"$port_file"
  if ! wait_until_served "$base"; then
    stop_nginx || true
    tail -n 5 "$ngx_err" >&2 || true
    die "the service did not answer on $base"
  fi
  echo "$base"
}

# HUP makes nginx re-read its config; it is in effect once a worker of the new generation runs.
# Done when the new workers run and the old ones are gone: an old worker that has not yet seen the
# signal may still accept a connection and serve it with the previous settings.
reload_nginx() {
  local pid=$1 before child fresh old deadline=$((SECONDS + 5))
  before=" $(children_of "$pid" | tr '\n' ' ') "
  kill -HUP "$pid"
  while ((SECONDS < deadline)); do
    fresh=0 old=0
    for child in $(children_of "$pid"); do
      if [[ $before == *" $child "* ]]; then old=1; else fresh=1; fi
    done
    ((fresh && !old)) && return 0
    sleep 0.05
  done
  die "nginx did not take the new config (see $ngx_err)"
}

cmd_throttle() {
  local rate=$1 pid
  [[ $rate == off || $rate =~ ^[1-9][0-9]*[kKmM]?$ ]] || die "usage: service.sh throttle RATE|off (e.g. 200k, 1m)"
  find_nginx
  lock
  if [[ $rate == off ]]; then rm -f "$throttle_file"; else echo "$rate" >"$throttle_file"; fi
  if pid=$(running_pid); then
    write_nginx_config "$(running_port)"
    reload_nginx "$pid"
  fi
}

# The cutter's pid, if it runs; a stale pid file or a recycled pid does not count.
cutter_running() {
  local pid cmdline
  [[ -f $cutter_pid ]] || return 1
  pid=$(<"$cutter_pid")
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmdline == *"$cutter_py"*"$cutter_sock"*"$stall_file"* ]] || return 1
  echo "$pid"
}

start_cutter() {
  cutter_running >/dev/null && return 0
  mkdir -p "$ngx_dir"
  rm -f "$cutter_sock"
  # fd 9 holds the state-dir lock; the cutter must not keep it.
  setsid "$python" "$cutter_py" "$cutter_sock" "$inner_sock" "$cut_file" "$stall_file" \
    </dev/null >>"$ngx_dir/cutter.log" 2>&1 9>&- &
  echo $! >"$cutter_pid"
  local deadline=$((SECONDS + 10))
  until [[ -S $cutter_sock ]]; do
    ((SECONDS < deadline)) && alive "$!" || die "the cutter did not start (see $ngx_dir/cutter.log)"
    sleep 0.05
  done
}

stop_cutter() {
  local pid
  if pid=$(cutter_running); then kill -TERM "$pid" 2>/dev/null || true; fi
  rm -f "$cutter_pid" "$cutter_sock"
}

# cut and stall: FILE holds the share the cutter reads for every response.
cmd_fault() {
  local name=$1 file=$2 share=$3 pid
  [[ $share == off || ($share =~ ^[1-9][0-9]?$) ]] || die "usage: service.sh $name PERCENT|off (1 to 99)"
  find_nginx
  lock
  if [[ $share == off ]]; then rm -f "$file"; else echo "$share" >"$file"; fi
  if pid=$(running_pid); then
    ! cutter_wanted || start_cutter
    write_nginx_config "$(running_port)"
    reload_nginx "$pid"
  fi
  cutter_wanted || stop_cutter
}

cmd_stop() {
  lock
  if stop_nginx; then note "stopped"; else note "not running"; fi
  stop_cutter
}

cmd_status() {
  local pid
  if pid=$(running_pid); then
    echo "running (pid $pid) at $(current_base)"
  else
    echo "stopped"
  fi
  echo "state dir: $state"
  [[ ! -f $throttle_file ]] || echo "archive downloads limited to $(<"$throttle_file")/s"
  [[ ! -f $cut_file ]] || echo "archive responses cut after $(<"$cut_file") % of the archive"
  [[ ! -f $stall_file ]] || echo "archive responses stall at $(<"$stall_file") % of the archive"
  content summary
  [[ -n ${pid:-} ]] || return 3
}

# Content changes take effect at once: nginx reads files from disk per request.
content_change() {
  lock
  prepare_folders
  content --base "$(current_base)" "$@"
}

need_tools
case $command in
  prepare)
    ((${#args[@]} == 0)) || die "prepare takes no arguments"
    lock
    prepare ;;
  start)
    ((${#args[@]} == 0)) || die "start takes no arguments"
    cmd_start ;;
  stop)
    ((${#args[@]} == 0)) || die "stop takes no arguments"
    cmd_stop ;;
  status)
    cmd_status ;;
  publish)
    ((${#args[@]} >= 2 && ${#args[@]} <= 6)) \
      || die "usage: service.sh publish APP VERSION [--size MIB | --from-bundle PATH] [--no-delta] [--unsigned]"
    content_change publish "${args[@]}" ;;
  corrupt)
    ((${#args[@]} == 1)) || [[ ${#args[@]} == 2 && ${args[1]} == --unsigned ]] \
      || die "usage: service.sh corrupt ENTRY [--unsigned]"
    content_change corrupt "${args[@]}" ;;
  repair)
    ((${#args[@]} == 1)) || die "usage: service.sh repair ENTRY"
    content_change repair "${args[0]}" ;;
  public-key)
    ((${#args[@]} == 0)) || die "public-key takes no arguments"
    lock
    ensure_signing_key
    cat "$public_key_file" ;;
  launcher)
    ((${#args[@]} >= 1)) || die "usage: service.sh launcher VERSION [--broken | --from-bundle PATH]"
    content_change launcher "${args[@]}" ;;
  throttle)
    ((${#args[@]} == 1)) || die "usage: service.sh throttle RATE|off"
    cmd_throttle "${args[0]}"
    echo "archive downloads: $([[ ${args[0]} == off ]] && echo unlimited || echo "${args[0]}/s")" ;;
  cut)
    ((${#args[@]} == 1)) || die "usage: service.sh cut PERCENT|off"
    cmd_fault cut "$cut_file" "${args[0]}"
    echo "archive responses: $([[ ${args[0]} == off ]] && echo whole || echo "cut after ${args[0]} %")" ;;
  stall)
    ((${#args[@]} == 1)) || die "usage: service.sh stall PERCENT|off"
    cmd_fault stall "$stall_file" "${args[0]}"
    echo "archive responses: $([[ ${args[0]} == off ]] && echo "no stall" || echo "stall at ${args[0]} %")" ;;
  reset)
    ((${#args[@]} == 0)) || die "reset takes no arguments"
    content_change reset ;;
  *)
    usage >&2
    exit 2 ;;
esac
