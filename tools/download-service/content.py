#!/usr/bin/env python3
"""Sample content of the local download service.

Builds the three suite app bundles and the launcher update bundle, zips
them, and writes version.json with the digests of the archives exactly as
they are served. service.sh calls it under its state-dir lock; it is not
meant to be run by hand.

Layout inside the state dir:
  content.json                 what is published (versions, dates, corrupt flags)
  build/<id>/<Bundle>.app      the last bundle built for an entry
  builds/<app>/<version>/<Bundle>.app
                               the bundles of an app's last KEPT_VERSIONS publications,
                               the trees its patch sets are made between
  www/archives/<id>.zip        served at /downloads/<id>/macos
  www/downloads/<app>/<version>/files.json, files.json.zst, delta.json, from-<older>.patch
                               the file list (as text, and packed), delta index and patch sets of an app version,
                               served at the same paths; made by meridane-delta when
                               service.sh found it (--delta-tool)
  www/downloads/version.json   served at /downloads/version.json
  www/downloads/version.json.sig  its Ed25519 signature, served beside it
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import plistlib
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

APPS = {
    "torvane": {"name": "Torvane", "bundle_id": "com.torvane.app", "initial": "1.2.0"},
    "brisnel": {"name": "Brisnel", "bundle_id": "com.brisnel.app", "initial": "0.9.1"},
    "quilmet": {"name": "Quilmet", "bundle_id": "com.quilmet.app", "initial": "0.3.0"},
}
LAUNCHER = {
    "name": "Meridane Launcher",
    "bundle_id": "com.meridane.launcher",
    "executable": "meridane-launcher",
    # The version the launcher itself is built with, so a fresh service shows no update banner.
    "initial": "0.4.25",
}
ENTRIES = ("torvane", "brisnel", "quilmet", "launcher")

# Versions end up in a plist, a shell script and file contents; a narrow
# alphabet keeps every one of those trivially safe.
VERSION_RE = re.compile(r"[0-9A-Za-z][0-9A-Za-z.+-]{0,39}\Z")
BASE_RE = re.compile(r"https://[A-Za-z0-9.:\[\]-]+\Z")

# Every file gets the same time stamp and zip runs with TZ=UTC and -X, so the
# same bundle always gives a byte-identical archive and the same digest.
FIXED_MTIME = 1767225600  # 2026-01-01T00:00:00Z

# How long a published manifest stays acceptable to a launcher that checks signatures. Every
# publication signs it again, so a service left running for longer needs a "reset" or a publish.
MANIFEST_LIFETIME = 30 * 24 * 3600

# An app's bundles kept for patch sets: the current one and the three before it, which a launcher
# that skipped a release or two can still patch from.
KEPT_VERSIONS = 4


class ContentError(Exception):
    pass


def today():
    return datetime.date.today().isoformat()


def check_version(version):
    if not VERSION_RE.match(version):
        raise ContentError(
            f"invalid version {version!r}: use letters, digits, '.', '+' and '-' (e.g. 1.3.0)")
    return version


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_atomically(path, data):
    """Readers (nginx, a download in flight) see the old file or the new one, never half of one."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def single_bundle(folder):
    bundles = sorted(d for d in os.listdir(folder) if d.endswith(".app")) if os.path.isdir(folder) else []
    return os.path.join(folder, bundles[0]) if bundles else None


def remove_tree(path):
    """rmtree that also gets through folders a bundle made from outside left without write access."""
    if not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        os.chmod(path, 0o700)
        for root, dirs, _ in os.walk(path):
            for d in dirs:
                child = os.path.join(root, d)
                if not os.path.islink(child):
                    os.chmod(child, 0o700)
        shutil.rmtree(path)
    else:
        os.unlink(path)


class Store:
    def __init__(self, state_dir):
        self.dir = os.path.abspath(state_dir)
        self.state_file = os.path.join(self.dir, "content.json")
        self.www = os.path.join(self.dir, "www")
        self.manifest = os.path.join(self.www, "downloads", "version.json")
        self.signature = self.manifest + ".sig"
        self.signing_key = None
        self.delta_tool = ""
        self.warned = False

    def has_delta_tool(self):
        return bool(self.delta_tool) and os.path.isfile(self.delta_tool) and os.access(self.delta_tool, os.X_OK)

    def archive(self, entry):
        return os.path.join(self.www, "archives", entry + ".zip")

    def build_dir(self, entry):
        return os.path.join(self.dir, "build", entry)

    def kept_dir(self, app, version=None):
        path = os.path.join(self.dir, "builds", app)
        return path if version is None else os.path.join(path, version)

    def kept_bundle(self, app, version):
        """The bundle kept for a published version, or None."""
        return single_bundle(self.kept_dir(app, version))

    def delta_dir(self, app, version=None):
        path = os.path.join(self.www, "downloads", app)
        return path if version is None else os.path.join(path, version)

    def apps_log(self):
        return os.path.join(self.dir, "apps.log")

    def launcher_log(self):
        return os.path.join(self.dir, "launcher.log")

    @staticmethod
    def initial_state():
        entries = {app: {"version": about["initial"], "release_date": today(), "corrupt": False}
                   for app, about in APPS.items()}
        entries["launcher"] = {"version": LAUNCHER["initial"], "release_date": today(),
                               "corrupt": False, "content": "stub"}
        return {"entries": entries}

    def load(self):
        if not os.path.exists(self.state_file):
            return None
        with open(self.state_file, encoding="utf-8") as f:
            return json.load(f)

    def save(self, state):
        write_atomically(self.state_file,
                         (json.dumps(state, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))


# --- bundles -------------------------------------------------------------------

def app_script(name, version, log_var, default_log):
    # The default log path is baked in when the bundle is built; the
    # environment variable lets tests send the line elsewhere.
    return (
        "#!/bin/bash\n"
        f"# Sample build of {name} from the local download service: it records that it ran, then exits.\n"
        f"log=${{{log_var}:-{shlex.quote(default_log)}}}\n"
        'mkdir -p "$(dirname "$log")"\n'
        f'printf \'%s %s\\n\' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" {shlex.quote(f"{name} {version} started")} >> "$log"\n'
    )


def write_bundle(bundle, name, bundle_id, executable, version, script):
    """A minimal macOS bundle: Info.plist, PkgInfo and, unless script is None, its executable."""
    contents = os.path.join(bundle, "Contents")
    macos = os.path.join(contents, "MacOS")
    os.makedirs(macos)
    info = {
        "CFBundleDevelopmentRegion": "fr",
        "CFBundleDisplayName": name,
        "CFBundleExecutable": executable,
        "CFBundleIdentifier": bundle_id,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": name,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": "11.0",
    }
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_XML, sort_keys=True)
    with open(os.path.join(contents, "PkgInfo"), "w", encoding="ascii") as f:
        f.write("APPL????")
    if script is not None:
        with open(os.path.join(macos, executable), "w", encoding="utf-8") as f:
            f.write(script)
    for root, dirs, files in os.walk(bundle):
        os.chmod(root, 0o755)
        for file in files:
            os.chmod(os.path.join(root, file), 0o644)
    if script is not None:
        os.chmod(os.path.join(macos, executable), 0o755)


def set_bundle_version(bundle, version):
    plist_path = os.path.join(bundle, "Contents", "Info.plist")
    if not os.path.isfile(plist_path):
        raise ContentError(f"{bundle} has no Contents/Info.plist")
    with open(plist_path, "rb") as f:
        try:
            data = f.read()
            fmt = plistlib.FMT_BINARY if data.startswith(b"bplist") else plistlib.FMT_XML
            info = plistlib.loads(data)
        except Exception as e:  # plistlib raises several unrelated types
            raise ContentError(f"cannot read {plist_path}: {e}") from e
    info["CFBundleShortVersionString"] = version
    with open(plist_path, "wb") as f:
        plistlib.dump(info, f, fmt=fmt)


def zip_bundle(bundle, archive, links=False):
    """Zip the bundle with its folder at the archive's top level and publish the zip atomically.
    With links, a link is stored as a link (zip -y), a link to a folder included; the sample
    bundles hold none and are zipped as they always were."""
    parent = os.path.dirname(bundle.rstrip("/"))
    names = []
    for root, dirs, files in os.walk(bundle):
        linked = [os.path.join(root, d) for d in dirs if os.path.islink(os.path.join(root, d))] if links else []
        for path in [root] + [os.path.join(root, f) for f in files] + linked:
            os.utime(path, (FIXED_MTIME, FIXED_MTIME), follow_symlinks=False)
            names.append(os.path.relpath(path, parent))
    names.sort()
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(archive), prefix=".tmp-", suffix=".zip")
    os.close(fd)
    os.unlink(tmp)  # zip would otherwise try to update it as an existing archive
    try:
        # An explicit sorted list rather than -r: readdir order would make the bytes vary.
        subprocess.run(["zip", "-q", "-X"] + (["-y"] if links else []) + ["-@", tmp],
                       input="\n".join(names) + "\n", text=True,
                       cwd=parent, env=dict(os.environ, TZ="UTC"), check=True)
        os.chmod(tmp, 0o644)
        os.replace(tmp, archive)
    except subprocess.CalledProcessError as e:
        raise ContentError(f"zip failed with status {e.returncode}") from e
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def fresh_build_dir(store, entry):
    path = store.build_dir(entry)
    remove_tree(path)
    os.makedirs(path)
    return path


def build_app_from_bundle(store, app, source):
    """The caller's bundle as it is: links stay links, modes are kept, Info.plist is not touched."""
    source = os.path.abspath(source).rstrip("/")
    if not os.path.isdir(source) or os.path.islink(source) or not source.endswith(".app"):
        raise ContentError(f"{source} is not a .app folder")
    if os.path.commonpath([source, store.build_dir(app)]) == store.build_dir(app):
        raise ContentError(f"{source} is the service's own build, which publishing replaces")
    bundle = os.path.join(fresh_build_dir(store, app), os.path.basename(source))
    shutil.copytree(source, bundle, symlinks=True)
    zip_bundle(bundle, store.archive(app), links=True)
    return bundle


def build_app(store, app, version, size_mib=0):
    about = APPS[app]
    bundle = os.path.join(fresh_build_dir(store, app), about["name"] + ".app")
    script = app_script(about["name"], version, "MERIDANE_SAMPLE_LOG", store.apps_log())
    write_bundle(bundle, about["name"], about["bundle_id"], about["name"], version, script)
    if size_mib:
        # Incompressible bytes make the archive as large as asked, so a download lasts long
        # enough to watch its progress; seeded, so the digest stays reproducible.
        resources = os.path.join(bundle, "Contents", "Resources")
        os.makedirs(resources, mode=0o755)
        # One MiB at a time: randbytes of 256 MiB or more overflows, and the pieces make the
        # same bytes as one call would.
        rng = random.Random(f"{app} {version}")
        with open(os.path.join(resources, "payload.bin"), "wb") as f:
            for _ in range(size_mib):
                f.write(rng.randbytes(1 << 20))
        os.chmod(os.path.join(resources, "payload.bin"), 0o644)
    zip_bundle(bundle, store.archive(app))
    return bundle


def build_launcher(store, version, content, from_bundle=None):
    name = LAUNCHER["name"]
    if content == "bundle":
        source = os.path.abspath(from_bundle)
        if not os.path.isdir(source) or not source.rstrip("/").endswith(".app"):
            raise ContentError(f"{from_bundle} is not a .app folder")
        bundle = os.path.join(fresh_build_dir(store, "launcher"), os.path.basename(source.rstrip("/")))
        # Links are followed so the archive is self-contained wherever the bundle was built.
        shutil.copytree(source, bundle, symlinks=False)
        set_bundle_version(bundle, version)
        if not os.path.isfile(os.path.join(bundle, "Contents", "MacOS", LAUNCHER["executable"])):
            print(f"warning: {from_bundle} has no Contents/MacOS/{LAUNCHER['executable']}; "
                  "the replacement script will restore the old launcher", file=sys.stderr)
    else:
        bundle = os.path.join(fresh_build_dir(store, "launcher"), name + ".app")
        script = None
        if content == "stub":
            script = app_script(name, version, "MERIDANE_LAUNCHER_LOG", store.launcher_log())
        write_bundle(bundle, name, LAUNCHER["bundle_id"], LAUNCHER["executable"], version, script)
    zip_bundle(bundle, store.archive("launcher"))


def build_entry(store, entry, info):
    """Rebuild an entry's archive from what content.json says was published."""
    if entry != "launcher":
        if info.get("content") == "bundle":
            # The caller's bundle may be gone by now; the copy kept for patch sets is the same tree.
            kept = store.kept_bundle(entry, info["version"])
            if kept:
                build_app_from_bundle(store, entry, kept)
                return
            print(f"warning: the published {entry} bundle is gone; serving the sample {entry} instead",
                  file=sys.stderr)
            info.pop("content")
        build_app(store, entry, info["version"], info.get("size_mib", 0))
        return
    if info.get("content") == "bundle":
        # The source bundle may be gone by now; the copy kept in build/ already carries the version.
        kept = store.build_dir(entry)
        bundles = sorted(d for d in os.listdir(kept) if d.endswith(".app")) if os.path.isdir(kept) else []
        if bundles:
            zip_bundle(os.path.join(kept, bundles[0]), store.archive(entry))
            return
        print("warning: the packaged launcher bundle is gone; serving the sample launcher instead",
              file=sys.stderr)
        info["content"] = "stub"
    build_launcher(store, info["version"], info.get("content", "stub"))


# --- delta files ---------------------------------------------------------------

def digest_of(path):
    return {"size": os.path.getsize(path), "sha256": sha256_file(path)}


def run_tool(store, *args, stdout=None):
    try:
        subprocess.run([store.delta_tool, *args], stdout=stdout, stderr=subprocess.PIPE, check=True)
    except subprocess.CalledProcessError as e:
        raise ContentError(f"meridane-delta {args[0]} failed: {e.stderr.decode(errors='replace').strip()}") from e


def tool_output(store, folder, name, *args):
    """The tool's output as folder/name, replaced atomically: a launcher may be fetching the old one."""
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            run_tool(store, *args, stdout=f)
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(folder, name))
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return os.path.join(folder, name)


def write_file_list(store, app, version):
    """files.json of a kept bundle, for people, and files.json.zst, the same list packed as the
    delta index names it (a quarter of the size: most of an update by patch set is its lists)."""
    folder = store.delta_dir(app, version)
    os.makedirs(folder, exist_ok=True)
    plain = tool_output(store, folder, "files.json", "list", store.kept_bundle(app, version))
    return tool_output(store, folder, "files.json.zst", "pack", plain)


def make_delta_files(store, app, history):
    """The file lists of the newest version in history and a patch set from each version before it,
    newest first; gives what the delta index says of them."""
    version = history[-1]
    folder = store.delta_dir(app, version)
    files = write_file_list(store, app, version)
    patches = []
    for older in reversed(history[:-1]):
        older_files = os.path.join(store.delta_dir(app, older), "files.json.zst")
        if not os.path.isfile(older_files):  # published while the tool was missing
            older_files = write_file_list(store, app, older)
        patch = os.path.join(folder, f"from-{older}.patch")
        tmp = os.path.join(folder, f".tmp-from-{older}.patch")
        try:
            run_tool(store, "diff", store.kept_bundle(app, older), store.kept_bundle(app, version), tmp)
            os.chmod(tmp, 0o644)
            os.replace(tmp, patch)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        patches.append({"from": older, "files": digest_of(older_files), **digest_of(patch)})
    # Patch sets from versions no longer kept, or from an earlier publication of this version.
    wanted = {f"from-{p['from']}.patch" for p in patches}
    for name in os.listdir(folder):
        if name.startswith("from-") and name not in wanted:
            os.unlink(os.path.join(folder, name))
    return {"files": digest_of(files), "patches": patches}


def record_version(store, state, app, bundle):
    """Keeps the bundle of the app's current version, forgets the versions beyond KEPT_VERSIONS,
    and makes the version's delta files when the tool is there. The archive is already served by
    then: a tool that fails costs the delta files, never the publication."""
    info = state["entries"][app]
    version = info["version"]
    kept_dir = store.kept_dir(app, version)
    if os.path.dirname(os.path.abspath(bundle)) != kept_dir:
        remove_tree(kept_dir)
        os.makedirs(kept_dir)
        shutil.copytree(bundle, os.path.join(kept_dir, os.path.basename(bundle)), symlinks=True)
    # Republishing a version makes it the newest again.
    history = [v for v in info.get("history", []) if v != version and store.kept_bundle(app, v)]
    history = (history + [version])[-KEPT_VERSIONS:]
    info["history"] = history
    for parent in (store.kept_dir(app), store.delta_dir(app)):
        for name in os.listdir(parent) if os.path.isdir(parent) else []:
            if name not in history:
                remove_tree(os.path.join(parent, name))
    info.pop("delta", None)
    if info.get("no_delta"):
        # Published to be fetched whole: an update then exercises the archive's own path.
        remove_tree(store.delta_dir(app, version))
        return
    if not store.has_delta_tool():
        remove_tree(store.delta_dir(app, version))
        if not store.warned:
            store.warned = True
            where = (f"{store.delta_tool} is not an executable" if store.delta_tool
                     else "meridane-delta not found in build/dev, build/local or build/e2e")
            print(f"warning: {where} (MERIDANE_DELTA_TOOL); publishing without file lists and patch sets",
                  file=sys.stderr)
        return
    try:
        info["delta"] = make_delta_files(store, app, history)
    except (ContentError, OSError) as e:
        remove_tree(store.delta_dir(app, version))
        print(f"warning: {app} {version} published without delta files: {e}", file=sys.stderr)


def delta_index(store, base, app, info):
    """The delta index of the app's current version, with URLs on the service base, written by
    meridane-delta index: the format has one writer, the one the launcher's reader is tested
    against."""
    def url(version, name):
        return f"{base}/downloads/{app}/{version}/{name}"
    def path(version, name):
        return os.path.join(store.delta_dir(app, version), name)
    version = info["version"]
    args = ["index", version, url(version, "files.json.zst"), path(version, "files.json.zst")]
    for p in info["delta"]["patches"]:
        older = p["from"]
        args += [older, url(older, "files.json.zst"), path(older, "files.json.zst"),
                 url(version, f"from-{older}.patch"), path(version, f"from-{older}.patch")]
    try:
        return subprocess.run([store.delta_tool, *args], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        why = e.stderr.decode(errors="replace").strip() if isinstance(e, subprocess.CalledProcessError) else str(e)
        raise ContentError(f"meridane-delta index failed: {why}") from e


# --- manifest ------------------------------------------------------------------

def message(entry, version):
    if entry == "launcher":
        return f"Meridane Launcher {version} : nouvelle version du launcher."
    return f"{APPS[entry]['name']} {version} : corrections et améliorations."


def wrong_digest(digest):
    # Well-formed (64 lower-case hex digits) but never the archive's own digest.
    return hashlib.sha256(("corrupt:" + digest).encode("ascii")).hexdigest()


def sign(key, data):
    """The base64 Ed25519 signature of the exact bytes, by the openssl command-line tool."""
    with tempfile.NamedTemporaryFile(prefix="manifest-") as f:
        f.write(data)
        f.flush()
        raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", f.name],
                             check=True, capture_output=True).stdout
    if len(raw) != 64:
        raise ContentError("openssl gave no Ed25519 signature")
    return base64.b64encode(raw) + b"\n"


def render(store, state, base, signed=True):
    """Writes the manifest, then its signature; with signed=False the signature on disk stays
    the previous manifest's, which the new one no longer matches."""
    if not BASE_RE.match(base):
        raise ContentError(f"invalid service base {base!r}")
    manifest = {}
    for entry in ENTRIES:
        info = state["entries"][entry]
        digest = sha256_file(store.archive(entry))
        if info.get("corrupt"):
            digest = wrong_digest(digest)
        url = f"{base}/downloads/{entry}/macos"
        item = {
            "version": info["version"],
            "release_date": info["release_date"],
            "critical": False,
            "message": message(entry, info["version"]),
            "download_url": url,
            "sha256_mac": digest,
        }
        if entry == "launcher":
            item["update_url"] = url
            item["sha256_update_mac"] = digest
        elif info.get("delta") and store.has_delta_tool():
            # Written here rather than when published: its URLs follow the base, as the manifest's do.
            index = delta_index(store, base, entry, info)
            path = os.path.join(store.delta_dir(entry, info["version"]), "delta.json")
            if read_bytes(path) != index:
                write_atomically(path, index)
            item["delta_url_mac"] = f"{base}/downloads/{entry}/{info['version']}/delta.json"
            item["sha256_delta_mac"] = hashlib.sha256(index).hexdigest()
            item["size_delta_mac"] = len(index)
        manifest[entry] = item
    manifest["serial"] = state.get("serial", 1)
    manifest["expires"] = int(time.time()) + MANIFEST_LIFETIME
    data = (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    signature = sign(store.signing_key, data) if signed and store.signing_key else None
    # A launcher that reads the pair in between fetches both again.
    write_atomically(store.manifest, data)
    if signature is not None:
        write_atomically(store.signature, signature)


# --- commands ------------------------------------------------------------------

def ensure(store):
    """Whatever is missing is built from content.json (or the initial versions), so every
    command works on a fresh state dir and after archives were deleted by hand."""
    state = store.load() or store.initial_state()
    built = set()
    for entry in ENTRIES:
        if not os.path.isfile(store.archive(entry)):
            build_entry(store, entry, state["entries"][entry])
            built.add(entry)
    for app in APPS:
        info = state["entries"][app]
        kept = store.kept_bundle(app, info["version"])
        if kept is None:
            if app not in built:
                build_entry(store, app, info)
            record_version(store, state, app, single_bundle(store.build_dir(app)))
        elif "delta" not in info and not info.get("no_delta") and store.has_delta_tool():
            # Published while the tool was missing: the delta files follow once it is there.
            record_version(store, state, app, kept)
    return state


def publish_state(store, state, base, signed=True):
    # Every publication is newer than the last: launchers refuse a lower serial.
    state["serial"] = state.get("serial", 0) + 1
    store.save(state)
    render(store, state, base, signed)


def cmd_prepare(store, args):
    publish_state(store, ensure(store), args.base)


def cmd_reset(store, args):
    state = store.initial_state()
    state["serial"] = (store.load() or {}).get("serial", 0)
    for app in APPS:
        remove_tree(store.kept_dir(app))
        remove_tree(store.delta_dir(app))
    for entry in ENTRIES:
        build_entry(store, entry, state["entries"][entry])
    for app in APPS:
        record_version(store, state, app, single_bundle(store.build_dir(app)))
    publish_state(store, state, args.base)
    print("sample content back at the initial versions")


def cmd_publish(store, args):
    if args.app not in APPS:
        raise ContentError(f"unknown app {args.app!r} (expected one of: {', '.join(APPS)})")
    version = check_version(args.version)
    if not 0 <= args.size <= 4096:
        raise ContentError(f"--size {args.size}: use 0 to 4096 MiB")
    if args.size and args.from_bundle:
        raise ContentError("--size and --from-bundle cannot be combined")
    state = ensure(store)
    info = state["entries"][args.app]
    if args.from_bundle:
        bundle = build_app_from_bundle(store, args.app, args.from_bundle)
        info["content"] = "bundle"
    else:
        bundle = build_app(store, args.app, version, args.size)
        info.pop("content", None)
    info.update(version=version, release_date=today(), size_mib=args.size)
    if args.no_delta:
        info["no_delta"] = True
    else:
        info.pop("no_delta", None)
    record_version(store, state, args.app, bundle)
    publish_state(store, state, args.base, signed=not args.unsigned)
    print(f"{args.app} {version} published" + (f" from {args.from_bundle}" if args.from_bundle else "")
          + (" (signature left as it was)" if args.unsigned else ""))


def cmd_launcher(store, args):
    version = check_version(args.version)
    if args.broken and args.from_bundle:
        raise ContentError("--broken and --from-bundle cannot be combined")
    content = "broken" if args.broken else "bundle" if args.from_bundle else "stub"
    state = ensure(store)
    build_launcher(store, version, content, args.from_bundle)
    state["entries"]["launcher"].update(version=version, release_date=today(), content=content)
    publish_state(store, state, args.base)
    print(f"launcher {version} published" + {"stub": "", "broken": " (broken)", "bundle": f" from {args.from_bundle}"}[content])


def set_corrupt(store, args, flag):
    if args.entry not in ENTRIES:
        raise ContentError(f"unknown entry {args.entry!r} (expected one of: {', '.join(ENTRIES)})")
    state = ensure(store)
    state["entries"][args.entry]["corrupt"] = flag
    publish_state(store, state, args.base, signed=not getattr(args, "unsigned", False))
    print(f"{args.entry}: manifest digest " + ("wrong" if flag else "true"))


def cmd_summary(store, args):
    state = store.load()
    if state is None:
        print("no sample content yet")
        return
    for entry in ENTRIES:
        info = state["entries"][entry]
        notes = []
        if info.get("corrupt"):
            notes.append("wrong digest in manifest")
        if info.get("size_mib"):
            notes.append(f"{info['size_mib']} MiB of padding")
        if info.get("content") in ("broken", "bundle"):
            notes.append({"broken": "broken bundle", "bundle": "packaged launcher bundle"}[info["content"]]
                         if entry == "launcher" else "published from a bundle folder")
        if entry in APPS:
            notes.append("delta files" if info.get("delta") else "no delta files")
        print(f"  {entry:<9} {info['version']:<10} {', '.join(notes)}".rstrip())


def main(argv):
    parser = argparse.ArgumentParser(prog="content.py")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--base", default="https://localhost:8443")
    parser.add_argument("--signing-key", help="Ed25519 private key (PEM) that signs the manifest")
    parser.add_argument("--delta-tool", default="", help="meridane-delta; empty: publish without delta files")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("prepare").set_defaults(run=cmd_prepare)
    sub.add_parser("reset").set_defaults(run=cmd_reset)
    sub.add_parser("summary").set_defaults(run=cmd_summary)
    p = sub.add_parser("publish")
    p.add_argument("app")
    p.add_argument("version")
    p.add_argument("--size", type=int, default=0, help="MiB of padding in the bundle")
    p.add_argument("--from-bundle", help="publish this bundle folder as it is")
    p.add_argument("--no-delta", action="store_true",
                   help="no file list or patch sets for this version: updates fetch the archive")
    p.add_argument("--unsigned", action="store_true",
                   help="keep the previous signature, which the manifest no longer matches")
    p.set_defaults(run=cmd_publish)
    p = sub.add_parser("launcher")
    p.add_argument("version")
    p.add_argument("--broken", action="store_true")
    p.add_argument("--from-bundle")
    p.set_defaults(run=cmd_launcher)
    for name, flag in (("corrupt", True), ("repair", False)):
        p = sub.add_parser(name)
        p.add_argument("entry")
        if flag:
            p.add_argument("--unsigned", action="store_true",
                           help="keep the previous signature, which the manifest no longer matches")
        p.set_defaults(run=lambda store, args, flag=flag: set_corrupt(store, args, flag))
    args = parser.parse_args(argv)
    try:
        store = Store(args.state_dir)
        store.signing_key = args.signing_key if args.signing_key and os.path.isfile(args.signing_key) else None
        store.delta_tool = args.delta_tool
        args.run(store, args)
    except subprocess.CalledProcessError as e:
        print(f"error: openssl failed: {e.stderr.decode(errors='replace').strip()}", file=sys.stderr)
        return 2
    except (ContentError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
