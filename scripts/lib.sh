# Shared by the scripts: install the Debian packages that are missing.
tv_install_packages() {
  local top=$1 missing=() p
  while read -r p; do
    p=${p%%#*}; p=${p// /}
    [ -n "$p" ] || continue
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done < "$top/scripts/packages.txt"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}
