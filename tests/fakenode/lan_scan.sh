#!/bin/sh
# A LAN scan inside a network namespace of its own (run it under "unshare -n"): a veth
# pair lan0 10.200.0.1/24 <-> lan1 10.200.0.7/24, a fake node greeting on 10.200.0.7
# ports 80 and 8080, a host agent reporting lan0 (and interfaces the scan must skip), and
# hubdev with a cluster store asking that agent. Prints the owner's scan answer, then the
# owner's cluster view, one JSON document a line.
#
#     lan_scan.sh HUBDEV WORKDIR
set -e
hubdev=$1
work=$2
here=$(dirname "$0")
mkdir -p "$work/data"
ip link set lo up
ip link add lan0 type veth peer name lan1
ip addr add 10.200.0.1/24 dev lan0
ip addr add 10.200.0.7/24 dev lan1
ip link set lan0 up
ip link set lan1 up
cat > "$work/status.json" <<'JSON'
{"cpu":{"cores":4,"load":[2.0,6.0,1.0]},"memory":{"totalBytes":8589934592,"availableBytes":4294967296},
 "disks":[{"freeBytes":10737418240}],"gateway":"10.200.0.254",
 "network":{"interfaces":[{"name":"lo","ipv4":["127.0.0.1/8"]},{"name":"lan0","ipv4":["10.200.0.1/24","10.200.0.9/24"]},
   {"name":"docker0","ipv4":["172.17.0.1/16"]},{"name":"veth12","ipv4":["10.9.9.1/24"]},
   {"name":"br-abc","ipv4":["192.168.50.1/24"]},{"name":"wg0","ipv4":["172.18.0.5/16"]}]}}
JSON
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
sleep 120 2>/dev/null | /usr/bin/python3 "$here/fakenode.py" hello 10.200.0.7 80 8080 > "$work/fake.out" 2>&1 & pids="$pids $!"
sleep 120 2>/dev/null | /usr/bin/python3 "$here/agent.py" "$work/status.json" > "$work/agent.out" 2>&1 & pids="$pids $!"
# The agent's port is known only once it runs: hubdev starts after it.
for i in $(seq 100); do grep -qs PORT "$work/agent.out" && grep -qs ready "$work/fake.out" && break; sleep 0.1; done
agent=$(sed -n 's/^PORT //p' "$work/agent.out")
sleep 120 2>/dev/null | "$hubdev" --data "$work/data" --cluster-dir "$work/c" --cfg "AgentURL=http://127.0.0.1:$agent" \
  > "$work/hub.out" 2> "$work/hub.err" & pids="$pids $!"
for i in $(seq 300); do grep -qs "listening on" "$work/hub.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/hub.out")
jar="$work/jar"
curl -s --max-time 30 -c "$jar" -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"right-password"}' "$url/api/v1/auth/login" > /dev/null
curl -s --max-time 60 -b "$jar" -X POST "$url/api/v1/cluster/scan"
curl -s --max-time 60 -b "$jar" "$url/api/v1/cluster"
