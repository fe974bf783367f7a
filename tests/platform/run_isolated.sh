#!/usr/bin/env bash
# Runs a Qt test program in a private D-Bus session with temporary HOME and
# XDG folders, so nothing reaches the real desktop or home folder.
set -euo pipefail
root=$(mktemp -d /tmp/qn-qt-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/data" "$root/cache" "$root/config" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache"
export XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/runtime"
# Offscreen has no OpenGL: the web engine draws in software.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
export QTWEBENGINE_DISABLE_SANDBOX=1
exec dbus-run-session -- "$@"
