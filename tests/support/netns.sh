# Sourced by the scripts that run nodes in network namespaces: the lists a script fills as it
# creates namespaces and starts processes, a scratch folder, and the clean-up on exit that ends
# those processes (and anything else still inside the namespaces), deletes the namespaces and the
# folder.
namespaces=()
pids=()
work=$(mktemp -d)

cleanup() {
  local pid ns
  set +e
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  # Reaped quietly: bash would report each one that the kill ended.
  { for pid in "${pids[@]}"; do wait "$pid"; done; } 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
