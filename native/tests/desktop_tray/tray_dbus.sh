# Helpers for the tray tests: find the application's status-notifier menu on the session bus
# and choose its entries the way a panel does (com.canonical.dbusmenu Event "clicked").
TRAY_PATH=/org/ayatana/NotificationItem/morvid_tray

# Prints the bus name that exports the tray menu; waits up to $1 seconds.
tray_bus_name() {
  local deadline=$((SECONDS + ${1:-10})) n
  while [ $SECONDS -lt $deadline ]; do
    for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                 --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
      if timeout 3 gdbus introspect --session --dest "$n" --object-path "$TRAY_PATH/Menu" 2>/dev/null |
          grep -q com.canonical.dbusmenu; then
        echo "$n"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

tray_layout() {
  gdbus call --session --dest "$1" --object-path "$TRAY_PATH/Menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'
}

# The dbusmenu id of the entry with this label.
tray_item_id() {
  tray_layout "$1" | grep -o "<([0-9]*, {[^}]*'label': <'$2'>" | head -1 | sed -E 's/^<\(([0-9]+),.*/\1/'
}

tray_click() {
  local id
  id=$(tray_item_id "$1" "$2")
  [ -n "$id" ] || { echo "no tray entry labelled $2" >&2; return 1; }
  gdbus call --session --dest "$1" --object-path "$TRAY_PATH/Menu" --method com.canonical.dbusmenu.Event -- \
    "$id" clicked '<int32 0>' 0 >/dev/null
}

tray_title() {
  gdbus call --session --dest "$1" --object-path "$TRAY_PATH" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem Title
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
