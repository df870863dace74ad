# Sourced by the tool's checks: not_loaded PATH, the message for a control
# file PATH that is not there. Its advice names the unit where systemd runs,
# the init script elsewhere.
not_loaded() {
	if [ -d /run/systemd/system ]; then
		echo "arpfilterctl: the arp_filter module is not loaded ($1 does not exist); load it with 'modprobe arp_filter', or with 'systemctl restart arp-filter', which also applies /etc/arp_filter/bindings"
	else
		echo "arpfilterctl: the arp_filter module is not loaded ($1 does not exist); load it with 'modprobe arp_filter', or with '/etc/init.d/arp-filter restart', which also applies its bindings file"
	fi
}
