# Sourced by the other scripts: apt_need PKG... installs the Debian packages
# that are missing (with sudo unless run as root) and nothing else.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

apt_need() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
