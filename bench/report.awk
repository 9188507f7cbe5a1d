# Turns the figures of bench/run (raw.tsv, memory.tsv, startup.tsv, in that
# order, tab separated with a header line each) into the markdown tables, or,
# with -v chart=1, into the data file of the chart.
# Variables: servers (space separated, in table order), cores_list, pending.
# mawk reads ">" after print or printf as a redirection: conditional
# arguments stay in parentheses.

function sort_numbers(values, n,    i, j, v) {
  for (i = 2; i <= n; i++) {
    v = values[i]
    for (j = i - 1; j >= 1 && values[j] > v; j--) values[j + 1] = values[j]
    values[j + 1] = v
  }
}

function median(values, n) {
  sort_numbers(values, n)
  return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
}

function rate(v) {
  if (v >= 1e6) return sprintf("%.2fM", v / 1e6)
  if (v >= 1e3) return sprintf("%.1fk", v / 1e3)
  return sprintf("%.0f", v)
}

function micros(v) {
  return v >= 1000 ? sprintf("%.2f ms", v / 1000) : sprintf("%.0f µs", v)
}

function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }

function mark(ok) { return ok ? "yes" : "**no**" }

# Whether `value` reaches `factor` times `reference`; "n/a" without a reference.
function check(value, factor, reference) { return reference > 0 ? mark(value >= factor * reference) : "n/a" }

# Median and range of one measured series: sets med, low, high; false if none.
function series(kind, key,    n, i, values) {
  n = kind == "rps" ? count[key] : p99_count[key]
  if (!n) return 0
  for (i = 1; i <= n; i++) values[i] = kind == "rps" ? rps[key, i] : p99[key, i]
  med = median(values, n); low = values[1]; high = values[n]
  return 1
}

function rps_median(c, shape, server) {
  return series("rps", c SUBSEP shape SUBSEP server) ? med : 0
}

function p99_median(c, shape, server) {
  return series("p99", c SUBSEP shape SUBSEP server) ? med : 0
}

function limit(key,    n, s, w) {
  n = count[key]; s = server_cpu[key] / n; w = wrk_cpu[key] / n
  if (s >= 90 && w >= 85) return "both"
  if (s >= 90) return "server"
  if (w >= 85) return "**wrk**"
  return "neither"
}

function start_median(c, server,    key, n, i, values) {
  key = c SUBSEP server; n = starts[key]
  if (!n) return -1
  for (i = 1; i <= n; i++) values[i] = start_us[key, i]
  med = median(values, n); low = values[1]; high = values[n]
  return med
}

FNR == 1 { file++; next }
file == 1 {
  key = $1 SUBSEP $4 SUBSEP $3; n = ++count[key]
  rps[key, n] = $5; bad[key] += $7; errors[key] += $8
  if ($6 != "-") p99[key, ++p99_count[key]] = $6
  server_cpu[key] += $9; wrk_cpu[key] += $10
  next
}
file == 2 { key = $1 SUBSEP $2; idle_bytes[key] = ($5 - $4) * 1024 / $3; idle_conns[key] = $3; idle_rss[key] = $4; next }
file == 3 { key = $1 SUBSEP $2; start_us[key, ++starts[key]] = $3; next }

END {
  nservers = split(servers, server_list, " ")
  ncores = split(cores_list, core_counts, " ")
  split("keep close pipelined", shapes, " ")
  shape_name["keep"] = "kept-alive"; shape_name["close"] = "new connection per request"
  shape_name["pipelined"] = "16 pipelined"; short_name["keep"] = "kept-alive"
  short_name["close"] = "conn/request"; short_name["pipelined"] = "pipelined"

  if (chart) {
    printf "scenario"
    for (s = 1; s <= nservers; s++) printf "\t%s", server_list[s]
    printf "\n"
    for (h = 1; h <= 3; h++) for (c = 1; c <= ncores; c++) {
      printf "\"%s %s core%s\"", short_name[shapes[h]], core_counts[c], core_counts[c] == 1 ? "" : "s"
      for (s = 1; s <= nservers; s++) {
        v = rps_median(core_counts[c], shapes[h], server_list[s])
        printf "\t%s", (v > 0 ? sprintf("%.0f", v) : "-")
      }
      printf "\n"
    }
    exit
  }

  for (c = 1; c <= ncores; c++) {
    cores = core_counts[c]
    printf "\n## %s server core%s\n\n", cores, cores == 1 ? "" : "s"
    print "| load shape | server | req/s | min-max | x nginx | x floor | p99 | server CPU | server CPU per request | wrk CPU | limited by | bad status | socket errors |"
    print "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|--:|--:|"
    for (h = 1; h <= 3; h++) {
      shape = shapes[h]
      nginx_rps = rps_median(cores, shape, "nginx"); floor_rps = rps_median(cores, shape, "floor")
      for (s = 1; s <= nservers; s++) {
        server = server_list[s]; key = cores SUBSEP shape SUBSEP server
        if (!series("rps", key)) continue
        r = med; range = rate(low) "-" rate(high)
        latency = series("p99", key) ? micros(med) : "-"
        # The server's CPUs' busy time over the requests served: cores x busy share / rate.
        per_request = r > 0 ? sprintf("%.2f µs", cores * server_cpu[key] / count[key] * 1e4 / r) : "-"
        printf "| %s | %s | %s | %s | %s | %s | %s | %.0f%% | %s | %.0f%% | %s | %d | %d |\n", shape_name[shape], server,
          rate(r), range, ratio(r, nginx_rps), ratio(r, floor_rps), latency,
          server_cpu[key] / count[key], per_request, wrk_cpu[key] / count[key], limit(key), bad[key], errors[key]
      }
    }
    print ""
    print "| server | resident at start, idle | idle memory, bytes/connection | x nginx | start to first 200, median (min-max) |"
    print "|---|--:|--:|--:|--:|"
    for (s = 1; s <= nservers; s++) {
      server = server_list[s]; key = cores SUBSEP server
      memory = key in idle_bytes ? sprintf("%.0f (%d conns)", idle_bytes[key], idle_conns[key]) : "-"
      memory_ratio = (key in idle_bytes) && idle_bytes[cores SUBSEP "nginx"] > 0 ? ratio(idle_bytes[key], idle_bytes[cores SUBSEP "nginx"]) : "-"
      start = start_median(cores, server) >= 0 ? sprintf("%.2f ms (%.2f-%.2f)", med / 1000, low / 1000, high / 1000) : "-"
      resident = key in idle_rss ? sprintf("%d kB", idle_rss[key]) : "-"
      printf "| %s | %s | %s | %s | %s |\n", server, resident, memory, memory_ratio, start
    }

    if (rps_median(cores, "keep", "vantrel") > 0) {
      v = "vantrel"
      print ""
      printf "Targets for vantrel at %s core%s:\n\n", cores, cores == 1 ? "" : "s"
      k = rps_median(cores, "keep", v); kn = rps_median(cores, "keep", "nginx"); kf = rps_median(cores, "keep", "floor")
      pv = p99_median(cores, "keep", v); pn = p99_median(cores, "keep", "nginx")
      printf "- kept-alive >= 0.9x floor: %s (%s); >= 1.15x nginx: %s (%s); p99 <= nginx's: %s (%s vs %s)\n",
        check(k, 0.9, kf), ratio(k, kf), check(k, 1.15, kn), ratio(k, kn),
        (pv > 0 && pn > 0 ? mark(pv <= pn) : "n/a"), micros(pv), micros(pn)
      k = rps_median(cores, "close", v); kn = rps_median(cores, "close", "nginx"); kf = rps_median(cores, "close", "floor")
      printf "- new connection per request >= 0.9x floor: %s (%s); >= 1.1x nginx: %s (%s)\n",
        check(k, 0.9, kf), ratio(k, kf), check(k, 1.1, kn), ratio(k, kn)
      k = rps_median(cores, "pipelined", v); kn = rps_median(cores, "pipelined", "nginx"); kf = rps_median(cores, "pipelined", "floor")
      printf "- 16 pipelined >= 0.4x floor: %s (%s); >= 5x nginx: %s (%s)\n",
        check(k, 0.4, kf), ratio(k, kf), check(k, 5, kn), ratio(k, kn)
      key = cores SUBSEP v
      if (key in idle_bytes) printf "- idle memory <= 256 bytes/connection: %s (%.0f)\n", mark(idle_bytes[key] <= 256), idle_bytes[key]
      if (start_median(cores, v) >= 0) printf "- start to first 200 <= 3 ms: %s (%.2f ms)\n", mark(med <= 3000), med / 1000
    }
    if (start_median(cores, "vantrel-static") >= 0) {
      s_med = med
      f_med = start_median(cores, "floor")
      printf "\nTarget for the static binary at %s core%s: start to first 200 <= 2 ms: %s (%.2f ms; floor %s)\n",
        cores, cores == 1 ? "" : "s", mark(s_med <= 2000), s_med / 1000, (f_med >= 0 ? sprintf("%.2f ms", f_med / 1000) : "not measured")
    }

    for (h = 1; h <= 3; h++) {
      key = cores SUBSEP shapes[h] SUBSEP "floor"
      if (!count[key] || limit(key) == "server") continue
      printf "\nNote: %s at %s core%s: floor's cores %.0f%% busy, wrk's %.0f%%: ", shape_name[shapes[h]], cores,
        (cores == 1 ? "" : "s"), server_cpu[key] / count[key], wrk_cpu[key] / count[key]
      if (limit(key) == "both") print "the load generator was near its limit too, so the floor figure may be partly set by wrk (ratios to it then flatter the others)."
      else if (limit(key) == "**wrk**") print "the load generator, not the server, set the floor figure: it is a lower bound, and ratios to it flatter the others."
      else print "neither side was saturated; the figure is bound by latency, not by CPU."
    }
  }
  if (pending) print "\nvantrel: pending."
}
