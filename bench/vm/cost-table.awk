# The cost benchmark's table, from the guest's cell lines (first file) and the
# plugin's per-block counts (second file); the Nth cell line is the plugin's
# cell N. awk -v arch=ARCH -v detail=FILE -f cost-table.awk GUEST.OUT CELLS.TXT
#
# Guest lines: "@cell\tREP\tCONFIG\tTRAFFIC\tFRAMES\tNS\tPASSED\tDROPPED\tSTATUS\tDETAIL\tRANGES"
# with RANGES "NAME=START-END ..." (the filter's modules, then nf_hook_slow);
# "@sym NAME=START-END" a kernel function, "@sym NAME=START" a function of
# arp_filter as loaded for the cells that follow. Addresses are 16 hex digits,
# so they compare as strings.
BEGIN { FS = "\t"; ncell = 0; gen = 0; insym = 0 }

FNR == NR && /^@sym / {
	split(substr($0, 6), kv, "=")
	if (index(kv[2], "-")) { split(kv[2], se, "-"); ksym[kv[1]] = 1; kstart[kv[1]] = se[1]; kend[kv[1]] = se[2] }
	else { if (!insym) { gen++; nmsym[gen] = 0; insym = 1 }
	       i = ++nmsym[gen]; msym[gen, i] = kv[1]; maddr[gen, i] = kv[2] }
	next
}
FNR == NR && /^@cell\t/ {
	insym = 0
	k = ncell++
	rep[k] = $2; config[k] = $3; traffic[k] = $4; frames[k] = $5; ns[k] = $6
	passed[k] = $7; dropped[k] = $8; status[k] = $9; why[k] = $10; cgen[k] = gen
	nr[k] = split($11, rs, " ")
	for (i = 1; i <= nr[k]; i++) {
		split(rs[i], kv, "="); split(kv[2], se, "-")
		rname[k, i] = kv[1]; rstart[k, i] = se[1]; rend[k, i] = se[2]
	}
	if (!((config[k], traffic[k]) in seen)) { seen[config[k], traffic[k]] = 1; order[++ncombo] = config[k] SUBSEP traffic[k] }
	next
}
FNR == NR { next }

{ split($0, b, " ") }
b[1] == "cell" { cur = b[2] + 0; if (cur >= ncell) { print "cost-table: more plugin cells than guest cells" > "/dev/stderr"; exit 1 } got[cur] = 1; next }
b[1] == "end" || b[1] == "cells" { next }
{
	# A block of kernel code: VADDR INSNS COUNT.
	a = b[1]; n = b[2] * b[3]
	kernel[cur] += n
	for (i = 1; i <= nr[cur]; i++)
		if (a >= rstart[cur, i] && a < rend[cur, i]) {
			if (rname[cur, i] == "nf_hook_slow") hook[cur] += n; else filt[cur] += n
			if (detail != "/dev/null") where[cur, rname[cur, i] == "nf_hook_slow" ? "nf_hook_slow" : "module"] += n
		}
	if (detail != "/dev/null") {
		for (s in ksym) if (a >= kstart[s] && a < kend[s]) where[cur, s] += n
		g = cgen[cur]
		if (config[cur] ~ /^arp_filter/ && g > 0) {
			best = ""
			for (i = 1; i <= nmsym[g]; i++) if (maddr[g, i] <= a && (best == "" || maddr[g, i] > maddr[g, best])) best = i
			if (best != "" && filtin(cur, a)) where[cur, msym[g, best]] += n
		}
	}
}
function filtin(k, a,   i) {
	for (i = 1; i <= nr[k]; i++) if (rname[k, i] != "nf_hook_slow" && a >= rstart[k, i] && a < rend[k, i]) return 1
	return 0
}

END {
	for (k = 0; k < ncell; k++) if (!(k in got)) { print "cost-table: no plugin counts for cell " k > "/dev/stderr"; exit 1 }
	# Per configuration and traffic: the repetition with the median time.
	for (c = 1; c <= ncombo; c++) {
		m = 0
		for (k = 0; k < ncell; k++) if (config[k] SUBSEP traffic[k] == order[c]) { m++; ks[m] = k }
		for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
			if (ns[ks[j]] / frames[ks[j]] < ns[ks[i]] / frames[ks[i]]) { t = ks[i]; ks[i] = ks[j]; ks[j] = t }
		med[c] = ks[int((m + 1) / 2)]
		lo = ns[ks[1]] / frames[ks[1]]; hi = ns[ks[m]] / frames[ks[m]]
		spread[c] = lo > 0 ? hi / lo - 1 : 0
		void[c] = ""
		fmin = fmax = filt[ks[1]] / frames[ks[1]]
		for (i = 1; i <= m; i++) {
			if (status[ks[i]] != "ok") void[c] = why[ks[i]]
			f = filt[ks[i]] / frames[ks[i]]
			if (f < fmin) fmin = f
			if (f > fmax) fmax = f
		}
		split(order[c], ct, SUBSEP)
		if (void[c] != "") printf "cost-table: %s %s is void: %s\n", ct[1], ct[2], void[c] > "/dev/stderr"
		else if (spread[c] > 0.005) printf "cost-table: warning: %s %s: repetitions differ by %.2f%%\n", ct[1], ct[2], 100 * spread[c] > "/dev/stderr"
		if (sprintf("%.2f", fmax) != sprintf("%.2f", fmin)) printf "cost-table: warning: %s %s: filter instructions per frame differ between repetitions (%.2f to %.2f)\n", ct[1], ct[2], fmin, fmax > "/dev/stderr"
		if (ct[1] == "none" && void[c] == "") base[ct[2]] = ns[med[c]] / frames[med[c]]
	}
	print "arch\tconfig\ttraffic\tns_per_frame\tspread\tadded_vs_none\tratio_to_none\tfilter_instr\thook_instr\tpassed\tdropped"
	for (c = 1; c <= ncombo; c++) {
		split(order[c], ct, SUBSEP)
		k = med[c]
		if (void[c] != "") {
			printf "%s\t%s\t%s\tvoid\tvoid\tvoid\tvoid\tvoid\tvoid\t%s\t%s\n", arch, ct[1], ct[2], passed[k], dropped[k]
			continue
		}
		per = ns[k] / frames[k]
		added = (ct[2] in base) ? sprintf("%.1f", per - base[ct[2]]) : "void"
		ratio = (ct[2] in base) ? sprintf("%.4f", per / base[ct[2]]) : "void"
		fi = ct[1] == "none" ? "-" : sprintf("%.1f", filt[k] / frames[k])
		printf "%s\t%s\t%s\t%.1f\t%.2f%%\t%s\t%s\t%s\t%.1f\t%s\t%s\n", arch, ct[1], ct[2], per, 100 * spread[c], added, ratio, fi,
			hook[k] / frames[k], passed[k], dropped[k]
		if (detail != "/dev/null") {
			line = sprintf("detail: %s %s: kernel %.1f instr/frame", ct[1], ct[2], kernel[k] / frames[k])
			for (key in where) { split(key, kw, SUBSEP); if (kw[1] == k && where[key] > 0) line = line sprintf(", %s %.2f", kw[2], where[key] / frames[k]) }
			print line > detail
		}
	}
}
