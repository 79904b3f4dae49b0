#!/bin/sh
# Scenarios of the end-to-end run, inside the guest (busybox sh). The production
# kv-usb-porthauler runs with its real paths against the real vhci_hcd; the simulated USB
# server listens on 127.0.0.1 and hands the data socket of device 1 to usbip-vudc.0.
# Prints a transcript; each assertion prints "PASS <n> ..." or "FAIL <n> ...", each
# measurement "MEASURE ...". Exits non-zero when any assertion failed.

P=kv-usb-porthauler
SIM_CTL=/tmp/usbsrv-sim.ctl
SIM_LOG=/tmp/usbsrv-sim.log
SIM_PORT=32032
DLOG=/tmp/daemon.log
LOCK=/var/run/kv-usb-porthauler-daemon.pid
VHCI=/sys/devices/platform/vhci_hcd.0
GADGET_VID=1d6b
GADGET_PID=0104
FAILED=0
DAEMON_PID=

# --- helpers -------------------------------------------------------------------------
now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }
want() { [ "$SCENARIOS" = all ] || echo ",$SCENARIOS," | grep -q ",$1,"; }
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; FAILED=1; }
check() { # check <scenario> <text> <command...>: PASS or FAIL by the command's status
    n=$1 text=$2; shift 2
    if "$@"; then pass "$n $text"; else fail "$n $text"; return 1; fi
}
# Polls a shell condition every 0.1 s for at most $2 seconds.
wait_for() {
    i=0 limit=$(($2 * 10))
    while [ $i -lt $limit ]; do
        eval "$1" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    eval "$1"
}
# Runs a command and shows it with its output; its status is left in RC, output in OUTPUT.
run() {
    echo "\$ $*"
    OUTPUT=$("$@" 2>&1)
    RC=$?
    [ -n "$OUTPUT" ] && echo "$OUTPUT" | sed 's/^/    /'
    echo "    (exit status $RC)"
}
# The daemon's log lines that came after line $1.
DLOG_MARK=0
daemon_news() {
    n=$(wc -l <$DLOG)
    # A run of equal lines is shown once, with its count.
    [ "$n" -gt "$DLOG_MARK" ] && sed -n "$((DLOG_MARK + 1)),${n}p" $DLOG | uniq -c |
        sed -E 's/^ *1 (.*)/    daemon| \1/; s/^ *([0-9]+) (.*)/    daemon| \2  [\1 times]/'
    DLOG_MARK=$n
}
sim() { usbsrv-sim --ctl $SIM_CTL "$@"; }
# vhci_hcd.0 port lines: "hub port sta spd devid sockfd busid".
port_line() { awk -v p="$1" 'NR > 1 && $2 + 0 == p' $VHCI/status; }
port_state() { port_line "$1" | awk '{ print $3 }'; }
# The port line (hs hub) of an enumerated device with the gadget's ids, if any.
gadget_port() {
    for busid in $(awk 'NR > 1 && $3 == "006" && $7 != "0-0" { print $7 }' $VHCI/status); do
        d=/sys/bus/usb/devices/$busid
        if [ "$(cat $d/idVendor 2>/dev/null)" = $GADGET_VID ] &&
            [ "$(cat $d/idProduct 2>/dev/null)" = $GADGET_PID ]; then
            awk -v b="$busid" 'NR > 1 && $7 == b { print $2 + 0; exit }' $VHCI/status
            return 0
        fi
    done
    return 1
}
used_ports() { awk 'NR > 1 && $3 != "004"' $VHCI/status; }
kernel_view() { # kernel_view <bus id>
    d=/sys/bus/usb/devices/$1
    echo "    kernel| /sys/bus/usb/devices/$1: idVendor=$(cat $d/idVendor) idProduct=$(cat $d/idProduct)" \
        "manufacturer='$(cat $d/manufacturer 2>/dev/null)' product='$(cat $d/product 2>/dev/null)'" \
        "speed=$(cat $d/speed) configuration='$(cat $d/configuration 2>/dev/null)'"
    for i in $d/$1:*; do
        [ -d "$i" ] && echo "    kernel| interface $(basename $i): class $(cat $i/bInterfaceClass)," \
            "$(cat $i/bNumEndpoints) endpoints"
    done
    echo "    kernel| vhci_hcd.0 status: $(head -n 1 $VHCI/status)"
    used_ports | sed 's/^/    kernel|                    /'
    dmesg | grep -E "usb $1: (new |New USB device found|Product|Manufacturer)" | tail -n 4 |
        sed 's/^/    kernel| /'
}
diagnose() {
    echo "---- diagnostics"
    echo "-- vhci_hcd.0 ports in use:"; used_ports
    echo "-- /sys/bus/usb/devices:"; ls /sys/bus/usb/devices | tr '\n' ' '; echo
    echo "-- daemon log (last 40 lines):"; tail -n 40 $DLOG 2>/dev/null
    echo "-- simulated server log (last 40 lines):"; tail -n 40 $SIM_LOG 2>/dev/null
    echo "-- kernel log (USB lines, last 40):"
    dmesg | grep -iE "usb|vhci|vudc" | tail -n 40
    echo "----"
}
give_up() { diagnose; [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null; exit 1; }

# --- the simulated USB server --------------------------------------------------------
echo "=== simulated USB server on 127.0.0.1:$SIM_PORT"
usbsrv-sim --control $SIM_CTL --addr 127.0.0.1 --port $SIM_PORT --no-discovery \
    --config /etc/kvp-vm/sim.conf --log $SIM_LOG >/tmp/usbsrv-sim.out 2>&1 &
SIM_PID=$!
wait_for "sim ping >/dev/null 2>&1" 10 || { fail "0 simulated server did not start"; give_up; }
sim device list | sed 's/^/    sim| /'

# --- 1: the daemon starts on the real kernel -----------------------------------------
echo "=== 1: daemon start (production binary, real paths)"
cut -d' ' -f1 /proc/modules | sort >/tmp/modules.before
echo "\$ $P daemon -f &"
$P daemon -f >$DLOG 2>&1 &
DAEMON_PID=$!
if wait_for "grep -q 'Daemon started successfully' $DLOG && [ -S /tmp/.kv-usb-porthauler-client.socket ]" 20; then
    pass "1 daemon started (pid $DAEMON_PID)"
else
    fail "1 daemon did not start"
    daemon_news
    give_up
fi
daemon_news
cut -d' ' -f1 /proc/modules | sort >/tmp/modules.after
check 1 "no module loaded by the daemon" cmp -s /tmp/modules.before /tmp/modules.after
check 1 "found vhci_hcd.0 with 240 ports and keeps 128" \
    grep -q "WARN: Found 240 vhci ports but only 128 are supported" $DLOG
check 1 "lock file $LOCK held" [ -f $LOCK ]
check 1 "no error logged" sh -c "! grep -q '^ERR' $DLOG"

# --- 2: plug; the kernel enumerates the gadget ---------------------------------------
PORT=
if want 2 || want 3 || want 4 || want 9; then
    echo "=== 2: plug a device; the kernel enumerates it"
    t0=$(now_ms)
    run $P plug -b 127.0.0.1:$SIM_PORT 1
    check 2 "plug -b exits 0" [ "$RC" = 0 ]
    if wait_for "gadget_port >/dev/null" 15; then
        PORT=$(gadget_port)
        BUSID=$(port_line "$PORT" | awk '{ print $7 }')
        pass "2 the kernel enumerated the gadget as $BUSID on vhci port $PORT" \
            "($(secs $(($(now_ms) - t0))) s after the plug)"
    else
        fail "2 the kernel did not enumerate the gadget"
        daemon_news
        give_up
    fi
    daemon_news
    run $P status
    check 2 "status shows the device Working (hs)" \
        sh -c "echo \"\$1\" | grep -qE '^127\.0\.0\.1 +\| 1 +\| .*\| \(hs\) +\| Working'" - "$OUTPUT"
    check 2 "vhci port $PORT reads state 006" [ "$(port_state "$PORT")" = 006 ]
    check 2 "idVendor:idProduct $GADGET_VID:$GADGET_PID" \
        [ "$(cat /sys/bus/usb/devices/$BUSID/idVendor):$(cat /sys/bus/usb/devices/$BUSID/idProduct)" = \
        "$GADGET_VID:$GADGET_PID" ]
    kernel_view "$BUSID"
fi

# --- 3: list shows the device plugged to this host -----------------------------------
if want 3; then
    echo "=== 3: list the server's devices"
    run $P list 127.0.0.1:$SIM_PORT
    check 3 "list exits 0" [ "$RC" = 0 ]
    check 3 "device 1 is plugged to 127.0.0.1" \
        sh -c "echo \"\$1\" | grep -qE '^1 +\| Loopback gadget +\| 127\.0\.0\.1'" - "$OUTPUT"
fi

# --- 4: the server drops the data connection; the daemon plugs the device again ------
if want 4 && [ -n "$PORT" ]; then
    echo "=== 4: the server drops the device's data connection"
    t0=$(now_ms)
    run sim close-data 1
    t_free= t_notice= t_back=
    i=0
    while [ $i -lt 400 ] && [ -z "$t_back" ]; do # at most about 40 s
        now=$(now_ms)
        [ -z "$t_free" ] && [ "$(port_state "$PORT")" = 004 ] && t_free=$((now - t0))
        [ -z "$t_notice" ] && grep -qE "Unexpected status 4 for vhci|Status unexpectedly changed" $DLOG && t_notice=$((now - t0))
        [ -n "$t_free" ] && gadget_port >/dev/null && t_back=$((now - t0))
        sleep 0.1
        i=$((i + 1))
    done
    daemon_news
    check 4 "the kernel freed vhci port $PORT" [ -n "$t_free" ]
    check 4 "the daemon noticed the loss" [ -n "$t_notice" ]
    if check 4 "the kernel enumerated the device again" [ -n "$t_back" ]; then
        PORT=$(gadget_port)
        BUSID=$(port_line "$PORT" | awk '{ print $7 }')
        echo "MEASURE re-plug: port free after $(secs $t_free) s, daemon noticed after" \
            "$(secs $t_notice) s, device enumerated again after $(secs $t_back) s"
        kernel_view "$BUSID"
    fi
    check 4 "the server saw a second accepted plug of device 1" \
        [ "$(grep -c 'PLUG conn=.* device=1 result=accepted' $SIM_LOG)" -ge 2 ]
    run $P status
    check 4 "status shows the device Working again" \
        sh -c "echo \"\$1\" | grep -qE '^127\.0\.0\.1 +\| 1 +\| .*\| Working'" - "$OUTPUT"
fi

# --- 5: a device that never enumerates; the kernel asks for a power cycle ------------
if want 5; then
    echo "=== 5: a device that does not enumerate"
    mkfifo /tmp/kmsg.fifo
    cat /dev/kmsg >/tmp/kmsg.fifo &
    KMSG_PID=$!
    t0=$(now_ms)
    run $P plug -b 127.0.0.1:$SIM_PORT 2
    check 5 "plug -b exits 0" [ "$RC" = 0 ]
    MPORT=
    wait_for "MPORT=\$(awk 'NR > 1 && \$3 == \"005\" { print \$2 + 0; exit }' $VHCI/status); [ -n \"\$MPORT\" ]" 10
    if [ -z "$MPORT" ]; then
        fail "5 no vhci port waits for an address"
    else
        # Root-hub port name as the kernel logs it: hs ports 0-14 are usb1-port1..15.
        HUBPORT=usb1-port$((MPORT % 15 + 1))
        pass "5 the device sits on vhci port $MPORT ($HUBPORT), state 005"
        # When the message comes, sample the port line every 20 ms: how long does the
        # port still read 005 with bus id 0-0?
        while IFS= read -r rec; do
            case "$rec" in *";usb $HUBPORT: attempt power cycle"*)
                echo "$rec" >/tmp/pc.msg
                k=0
                while [ $k -lt 40 ]; do
                    echo "$(cut -d' ' -f1 /proc/uptime) $(port_line $MPORT)"
                    usleep 20000
                    k=$((k + 1))
                done >/tmp/pc.samples
                break ;;
            esac
        done </tmp/kmsg.fifo &
        WATCH_PID=$!
        wait_for "[ -s /tmp/pc.msg ]" 75
        t_pc=$(now_ms)
        if check 5 "the kernel logged '$HUBPORT: attempt power cycle'" [ -s /tmp/pc.msg ]; then
            wait_for "grep -q 'RESET conn=.* port=2 ' $SIM_LOG" 15
            t_reset=$(now_ms)
            check 5 "the daemon asked the server for a power reset of port 2, 3000 ms" \
                grep -q 'RESET conn=.* port=2 wait=3000$' $SIM_LOG
            grep 'RESET conn=' $SIM_LOG | sed 's/^/    sim| /'
            msg_us=$(cut -d, -f3 /tmp/pc.msg)
            wait $WATCH_PID 2>/dev/null
            window=$(awk -v t=$((msg_us / 1000)) '$4 == "005" && $8 == "0-0" { last = $1 * 1000 - t }
                END { printf "%d", last }' /tmp/pc.samples)
            echo "MEASURE power cycle: message $(secs $((msg_us / 1000 - t0))) s after the plug;" \
                "reset request seen $(secs $((t_reset - t_pc))) s after it;" \
                "the port still read 005 with bus id 0-0 up to ${window} ms after the message"
            sed 's/^/    sample| /' /tmp/pc.samples | awk 'NR <= 12'
        fi
    fi
    daemon_news
    dmesg | grep -E "usb (usb1-port$((MPORT % 15 + 1))|1-$((MPORT % 15 + 1))):" | tail -n 8 |
        sed 's/^/    kernel| /'
    kill $KMSG_PID ${WATCH_PID:-} 2>/dev/null
fi

# --- 9: the server drops both data connections at once, three times ------------------
# What a server reboot does to every device: the kernel frees both ports, both
# connections plug again after their pause, and each must keep the port it attached.
if want 9 && [ -n "$PORT" ]; then
    echo "=== 9: the server drops the data connections of both devices at once, 3 times"
    accepted() { grep -c "PLUG conn=.* device=$1 result=accepted" $SIM_LOG; }
    row_working() { echo "$1" | grep -qE "^127\\.0\\.0\\.1 +\\| $2 +\\| .*\\| Working"; }
    both_working() {
        out=$($P status 2>&1)
        row_working "$out" 1 && row_working "$out" 2
    }
    # The ports in use other than the gadget's: the mute device's.
    other_ports() { used_ports | awk -v g="$1" '$2 + 0 != g { printf "%s%d", s, $2; s = "," }'; }
    # Both devices plugged (steady: no plug either) since the counts a1 and a2 were taken.
    plugged_again() { [ "$(accepted 1)" -gt "$a1" ] && [ "$(accepted 2)" -gt "$a2" ]; }
    no_plug() { [ "$(accepted 1)" = "$a1" ] && [ "$(accepted 2)" = "$a2" ]; }
    # Appends the ports in use to /tmp/ports.story when they changed, with the time since t0.
    note_ports() {
        now_ports=$(used_ports | awk '{ printf "%s%d:%s:%s", s, $2, $3, $7; s = " " }')
        [ "$now_ports" = "$last_ports" ] && return
        echo "+$(secs $(($(now_ms) - t0))) s: ${now_ports:-none}" >>/tmp/ports.story
        last_ports=$now_ports
    }
    # What the server and the kernel did in a round that failed.
    round_story() {
        sed -n "$((sim_mark + 1)),\$p" $SIM_LOG |
            grep -vE '^(RX conn=[0-9]+ (CMD code=(1|16) |INFO len=4 )|KEEPALIVE|USBIP)' |
            tail -n 40 | sed 's/^/    sim| /'
        dmesg | awk -v t="$(secs $t0)" '{ s = $0; gsub(/[][]/, " ", s); split(s, f, " ") }
            f[1] + 0 >= t + 0 && !/unlink->seqnum|urb->status/' |
            tail -n 40 | sed 's/^/    kernel| /'
    }
    # The hub takes a port that lost its device and got one again before the hub came to
    # it for the same device, left enabled: it never enumerates the new one. So each drop
    # waits until the kernel has given up on the mute device, and the mute device stalls
    # each request, so that this takes seconds instead of the 84 s of unanswered ones.
    gave_up() { dmesg | grep -c "usb usb1-port[0-9]*: unable to enumerate USB device"; }
    sim fault mute-stall on
    u=$(gave_up)
    if ! $P status 2>&1 | grep -qE '^127\.0\.0\.1 +\| 2 +\|'; then
        run $P plug -b 127.0.0.1:$SIM_PORT 2
        check 9 "plug -b of the mute device exits 0" [ "$RC" = 0 ]
    fi
    wait_for both_working 15
    if check 9 "both devices Working before the drops" both_working; then
        r=1
        while [ $r -le 3 ]; do
            t_idle=$(now_ms)
            wait_for "[ \$(gave_up) -gt $u ]" 30
            echo "    (round $r: the kernel gave up on the mute device" \
                "$(secs $(($(now_ms) - t_idle))) s after the round could start)"
            u=$(gave_up)
            GP=$(gadget_port)
            MP=$(other_ports "$GP")
            a1=$(accepted 1) a2=$(accepted 2)
            sim_mark=$(wc -l <$SIM_LOG)
            : >/tmp/ports.story
            last_ports=
            t0=$(now_ms)
            echo "    (round $r: dropped at $(secs $t0) s of uptime)"
            run sim close-data
            check 9 "round $r: the server closed 2 data connections" [ "$OUTPUT" = 2 ]
            t_free= t_back= t_working=
            deadline=$((t0 + 60000))
            while [ "$(now_ms)" -lt $deadline ] && [ -z "$t_working" ]; do
                note_ports
                now=$(now_ms)
                [ -z "$t_free" ] && [ "$(port_state "$GP")" = 004 ] &&
                    [ "$(port_state "$MP")" = 004 ] && t_free=$((now - t0))
                [ -n "$t_free" ] && [ -z "$t_back" ] && gadget_port >/dev/null && t_back=$((now - t0))
                [ -n "$t_back" ] && plugged_again && both_working && t_working=$((now - t0))
                sleep 0.1
            done
            daemon_news
            check 9 "round $r: the kernel freed both vhci ports ($GP, $MP)" [ -n "$t_free" ]
            check 9 "round $r: the server accepted a new plug of both devices" plugged_again
            check 9 "round $r: the kernel enumerated the gadget again" [ -n "$t_back" ]
            check 9 "round $r: status shows both devices Working again" [ -n "$t_working" ]
            sed 's/^/    ports| /' /tmp/ports.story
            : >/tmp/ports.story
            if [ -z "$t_working" ]; then
                round_story
                break
            fi
            GP=$(gadget_port)
            MP=$(other_ports "$GP")
            echo "MEASURE both dropped, round $r: ports free after $(secs $t_free) s, gadget" \
                "enumerated again after $(secs $t_back) s, both Working after $(secs $t_working) s" \
                "(gadget on port $GP, mute device on port $MP)"
            # A connection that detaches a port another device has taken since knocks
            # that device off, and it plugs again: both must hold still for 8 s, longer
            # than a notice, a pause and a plug.
            a1=$(accepted 1) a2=$(accepted 2)
            t_hold=$(($(now_ms) + 8000))
            steady=yes
            while [ "$(now_ms)" -lt $t_hold ] && [ $steady = yes ]; do
                note_ports
                [ "$(gadget_port)" = "$GP" ] && [ "$(other_ports "$GP")" = "$MP" ] || steady=no
                sleep 0.2
            done
            check 9 "round $r: both keep their ports for 8 s" [ $steady = yes ]
            check 9 "round $r: no further plug of either device" no_plug || steady=no
            [ $steady = yes ] || { sed 's/^/    ports| /' /tmp/ports.story; round_story; }
            daemon_news
            r=$((r + 1))
        done
    fi
    sim fault mute-stall off
fi

# --- 6: unplug all -------------------------------------------------------------------
if want 6; then
    echo "=== 6: unplug all"
    run $P unplug all
    check 6 "unplug exits 0" [ "$RC" = 0 ]
    usb_devices() { ls /sys/bus/usb/devices | grep -E '^[0-9]+-[0-9.]+$'; }
    gone() { [ -z "$(usb_devices)" ] && [ -z "$(used_ports)" ]; }
    # The kernel removes the USB device when its hub work gets to the port; a hub still
    # busy enumerating the mute device gets there only once that attempt gives up.
    t0=$(now_ms)
    wait_for gone 90
    echo "MEASURE unplug: device gone from the kernel $(secs $(($(now_ms) - t0))) s after unplug all"
    check 6 "the device is gone from /sys/bus/usb/devices" [ -z "$(usb_devices)" ]
    check 6 "every vhci_hcd.0 port reads 004 again" [ -z "$(used_ports)" ]
    daemon_news
    run $P status
    check 6 "status lists no connection" sh -c "! echo \"\$1\" | grep -q '^127\.0\.0\.1'" - "$OUTPUT"
fi

# --- 8: benchmark: plug -b to the enumerated device (run only when named) -------------
if echo ",$SCENARIOS," | grep -q ",8,"; then
    echo "=== 8: benchmark: plug -b until the kernel lists the device, 5 runs"
    if command -v kvp-bench-vm-plug >/dev/null; then
        kvp-bench-vm-plug --runs 5 --program "$(command -v $P)" --vid $GADGET_VID \
            --pid $GADGET_PID 127.0.0.1:$SIM_PORT 1
        rc=$?
        check 8 "every run enumerated and let go again" [ "$rc" = 0 ]
        daemon_news
    else
        fail "8 kvp-bench-vm-plug is not in the guest"
    fi
fi

# --- 7: daemon stop ------------------------------------------------------------------
if want 7; then
    echo "=== 7: daemon stop"
    run $P daemon stop
    check 7 "daemon stop exits 0" [ "$RC" = 0 ]
    wait_for "[ ! -d /proc/$DAEMON_PID ]" 5
    check 7 "the daemon process ended" [ ! -d /proc/$DAEMON_PID ]
    wait "$DAEMON_PID"
    check 7 "the daemon exited with 0" [ $? = 0 ]
    check 7 "the lock file is gone" [ ! -e $LOCK ]
    daemon_news
    DAEMON_PID=
fi

sim quit >/dev/null 2>&1
wait_for "[ ! -d /proc/$SIM_PID ]" 5
[ "$FAILED" = 0 ] || give_up
exit 0
