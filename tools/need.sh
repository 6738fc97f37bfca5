# need COMMAND PACKAGE WHAT: installs the Debian PACKAGE when COMMAND is
# missing and this is root with apt-get; otherwise says that WHAT will be
# skipped. Sourced by the tools/install-* scripts.
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "$(basename "$0"): $1 is missing and only root with apt-get installs it;" \
            "$3 will be skipped"
        return 0
    fi
    echo "$(basename "$0"): installing $2"
    { DEBIAN_FRONTEND=noninteractive apt-get install -y "$2" >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y "$2" >/dev/null 2>&1; }; } ||
        echo "$(basename "$0"): apt-get could not install $2; $3 will be skipped"
}
