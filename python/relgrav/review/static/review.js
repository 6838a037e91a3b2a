// The review page: draws the review document as plain SVG and HTML tables and
// sends every edit to the local server, which re-adjusts and answers with the
// new document.  Nothing here computes the adjustment; it only draws numbers.
"use strict";
(function () {
  // The token comes once in the address (from the redirect file relgrav
  // writes); it is moved into this tab's session storage and taken out of the
  // address bar, so that it is in no history entry, bookmark or screenshot,
  // and a reload still finds it.
  const store = {
    get(k) { try { return sessionStorage.getItem(k); } catch (e) { return null; } },
    set(k, v) { try { sessionStorage.setItem(k, v); } catch (e) { /* storage off: the tab keeps it in memory */ } },
  };
  const token = (function () {
    const given = new URLSearchParams(location.search).get("token");
    if (given) {
      store.set("relgrav-token", given);
      history.replaceState(null, "", location.pathname);
      return given;
    }
    return store.get("relgrav-token") || "";
  })();
  const SVG = "http://www.w3.org/2000/svg";
  const METER_COLOURS = ["#1f5fa8", "#7b3fa0", "#138a8a", "#8c5a2b", "#3d6b1f", "#b0407a"];
  let doc = null;
  let version = 0;
  // The document as the server sent it (before expand() made rows of it) and the server's
  // version of it: a change is answered with what changed since that version.
  let sent = null, sentVersion = null;
  // The reading columns of the document drawn.
  let columns = null;
  let busy = false;
  const sortState = {};
  // The changes of this tab, for Undo and Redo: each {request, what}.  The
  // server undoes its own last change; a redo sends the undone request again.
  const changes = JSON.parse(store.get("relgrav-changes-" + token) || '{"done": [], "undone": [], "saved": null}');
  function keepChanges() { store.set("relgrav-changes-" + token, JSON.stringify(changes)); }
  // The state the saved files hold: the rules and the options.
  function stateKey() { return JSON.stringify([doc.exclusions, doc.options]); }
  function unsaved() { return doc !== null && changes.saved !== null && stateKey() !== changes.saved; }

  // --- small helpers -------------------------------------------------------
  function svg(tag, attrs, parent) {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function html(tag, attrs, text, parent) {
    const e = document.createElement(tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined && text !== null) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  }
  function text(parent, x, y, s, attrs) {
    const t = svg("text", Object.assign({x: x, y: y}, attrs || {}), parent);
    t.textContent = s;
    return t;
  }
  function fmt(v, digits) {
    if (v === null || v === undefined || Number.isNaN(v)) return "–";
    return Number(v).toFixed(digits);
  }
  function signed(v, digits) {
    if (v === null || v === undefined) return "–";
    return (v > 0 ? "+" : "") + Number(v).toFixed(digits);
  }
  // Round tick values covering [a, b], about n of them.
  function niceTicks(a, b, n) {
    const raw = (b - a) / Math.max(n, 1);
    const mag = Math.pow(10, Math.floor(Math.log10(raw || 1)));
    const step = [1, 2, 5, 10].map(k => k * mag).find(v => v >= raw) || 10 * mag;
    const out = [];
    for (let v = Math.ceil(a / step) * step; v <= b + 1e-9; v += step) out.push(Math.abs(v) < step / 1e6 ? 0 : v);
    return out;
  }
  // Hours after the origin at which the clock shows a whole hour (every `every` hours).
  function wholeHours(a, b, every) {
    const o = originMs === null ? 0 : originMs / 3600e3;
    const out = [];
    for (let H = Math.ceil(a + o - 1e-9); H <= b + o + 1e-9; H++) {
      if ((((H % 24) + 24) % 24) % every === 0) out.push(H - o);
    }
    return out;
  }
  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); return e; }
  function meterColour(name) {
    const i = doc.meters.findIndex(m => m.meter === name);
    return METER_COLOURS[(i < 0 ? 0 : i) % METER_COLOURS.length];
  }
  // Colour by the size of a reading's w against the critical value of the w-test.
  function wColour(w) {
    if (w === null || w === undefined) return "#9aa3ae";
    const a = Math.abs(w), t = doc.tests.outlier.critical;
    if (a >= t) return "#c62828";
    if (a >= 2 * t / 3) return "#e09b00";
    return "#2e8b57";
  }
  function isExcluded(rule) { return doc.exclusions.indexOf(rule) >= 0; }

  // Survey times are local clock times without a zone: they are kept as UTC
  // here so that no browser time zone shifts them.
  let originMs = null;
  function parseNaive(s) {
    const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?/.exec(s || "");
    if (!m) return null;
    const frac = m[7] ? Number("0." + m[7]) * 1000 : 0;
    return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) + frac;
  }
  function clock(hours) {
    if (originMs === null) return fmt(hours, 2) + " h";
    const d = new Date(originMs + hours * 3600e3);
    return String(d.getUTCHours()).padStart(2, "0") + ":" + String(d.getUTCMinutes()).padStart(2, "0");
  }
  function day(hours) {
    if (originMs === null) return "";
    const d = new Date(originMs + hours * 3600e3);
    return d.toISOString().slice(0, 10);
  }
  function timeText(r) { return r.time ? r.time.slice(0, 19).replace("T", " ") : (r.t_hours === null ? "" : fmt(r.t_hours, 3) + " h"); }

  // --- server --------------------------------------------------------------
  async function api(path, body) {
    const init = {method: body === undefined ? "GET" : "POST", cache: "no-store",
                  headers: {"X-Relgrav-Token": token}};
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    let data = null;
    try { data = await res.json(); } catch (e) { data = {error: res.status + " " + res.statusText}; }
    if (!res.ok) throw new Error(data && data.error ? data.error : res.statusText);
    const v = res.headers.get("X-Relgrav-Version");
    if (v !== null) {
      // A document, whole or as the difference from the one held (see patched()).
      data = data.base === undefined ? data : patched(sent, data);
      sent = data;
      sentVersion = v;
    }
    return data;
  }
  // The document of a difference {base, keys, set, objects, rows} from the document held: the
  // members in the server's order, each changed one replaced, of an object member the same one
  // level down, where a list may come as the items that changed ({at, to}), and of a list of
  // objects the objects and members that changed.  Members are shared with the document held, never changed in place.
  function own(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  function patched(held, diff) {
    const out = {};
    for (const k of diff.keys) {
      if (own(diff.set, k)) out[k] = diff.set[k];
      else if (own(diff.objects, k)) {
        const o = diff.objects[k], from = held[k], inner = {};
        for (const c of o.keys) {
          if (own(o.set, c)) inner[c] = o.set[c];
          else if (own(o.patch, c)) {
            // The items of a list that changed, by their index.
            const p = o.patch[c], list = from[c].slice();
            for (let i = 0; i < p.at.length; i++) list[p.at[i]] = p.to[i];
            inner[c] = list;
          } else inner[c] = from[c];
        }
        out[k] = inner;
      } else if (diff.rows && own(diff.rows, k)) {
        // A list of objects: those replaced whole, and of the others the members that changed
        // set in a copy of the object held (its members keep their order).
        const p = diff.rows[k], list = held[k].slice();
        for (let i = 0; i < p.at.length; i++) list[p.at[i]] = p.to[i];
        for (let i = 0; i < p.fields_at.length; i++) list[p.fields_at[i]] = Object.assign({}, list[p.fields_at[i]], p.fields[i]);
        out[k] = list;
      } else out[k] = held[k];
    }
    return out;
  }
  // The document as the page holds it, for the browser tests: equal to a fresh one.
  window.relgravDocument = () => sent;
  function status(message, kind) {
    const s = document.getElementById("status");
    s.textContent = message;
    s.className = kind || "";
  }
  // kind: "do" a new change, "undo" the last one, "redo" the last undone one.
  async function change(request, what, kind) {
    if (busy) return;
    busy = true;
    document.body.classList.add("busy");
    status("Adjusting: " + what, "busy");
    const t0 = performance.now();
    try {
      const d = await api("/api/change" + (sentVersion === null ? "" : "?base=" + encodeURIComponent(sentVersion)), request);
      drawTimes.answer = performance.now() - t0;
      if (kind === "undo") changes.undone.push(changes.done.pop());
      else if (kind === "redo") changes.done.push(changes.undone.pop());
      else if (kind !== "view") { changes.done.push({request: request, what: what}); changes.undone = []; }
      keepChanges();
      const t1 = performance.now();
      render(d);
      // Until the browser has styled, laid out and painted the page drawn.
      requestAnimationFrame(() => setTimeout(() => { drawTimes.painted = performance.now() - t1; }, 0));
      status(what + " — adjusted in " + Math.round(performance.now() - t0) + " ms");
    } catch (e) {
      status(e.message, "error");
    } finally {
      busy = false;
      document.body.classList.remove("busy");
      document.body.dataset.busy = "0";
    }
  }
  function toggle(rule, label) {
    if (!rule) return;
    change({toggle: rule}, (isExcluded(rule) ? "put back " : "left out ") + label);
  }
  function readingClick(r, ev) {
    if (r.kind !== "reading") { status("The absolute value of " + r.station + " is set in the Datum table."); return; }
    if (r.excluded_by.length) {
      const own = r.excluded_by.find(x => x === r.rule || x === r.occupation_rule);
      if (own) toggle(own, "reading " + r.station + " " + timeText(r));
      else status("Left out by “" + r.excluded_by.join("”, “") + "”: put that back in the list on the left.");
      return;
    }
    if (ev && ev.shiftKey && r.occupation_rule) toggle(r.occupation_rule, "occupation of " + r.station);
    else toggle(r.rule, "reading " + r.station + " " + timeText(r));
  }

  // --- tooltip -------------------------------------------------------------
  const tip = () => document.getElementById("tooltip");
  function showTip(ev, node) {
    const t = tip();
    clear(t).appendChild(node);
    t.hidden = false;
    const pad = 14, w = t.offsetWidth, h = t.offsetHeight;
    let x = ev.clientX + pad, y = ev.clientY + pad;
    if (x + w > innerWidth - 4) x = ev.clientX - w - pad;
    if (y + h > innerHeight - 4) y = ev.clientY - h - pad;
    t.style.left = Math.max(4, x) + "px";
    t.style.top = Math.max(4, y) + "px";
  }
  function hideTip() { tip().hidden = true; }
  function tipRows(title, rows, hint, source) {
    const box = document.createElement("div");
    html("b", {}, title, box);
    if (source) html("div", {class: "src"}, source, box);
    const t = html("table", {}, null, box);
    for (const [k, v] of rows) {
      const tr = html("tr", {}, null, t);
      html("td", {}, k, tr);
      html("td", {class: "v"}, v, tr);
    }
    if (hint) html("div", {class: "hint"}, hint, box);
    return box;
  }
  function statName() { return doc.tests.outlier.test === "tau" ? "tau" : "w (normalised residual)"; }
  function readingTip(r) {
    const thr = doc.tests.outlier.critical;
    const rows = [["time", timeText(r)], ["reading", fmt(r.reading, 4) + " mGal"], ["a-priori sd", fmt(r.sd_ugal, 1) + " µGal"]];
    if (r.residual_ugal !== null) {
      rows.push(["residual", signed(r.residual_ugal, 1) + " µGal"], ["redundancy", fmt(r.redundancy, 3)],
                [statName(), r.verdict === "not controlled" ? "not controlled" :
                  fmt(r.w, 2) + (r.flagged ? "  > " + fmt(thr, 2) + " flagged" : "")],
                ["estimated error", signed(r.estimated_error_ugal, 1) + " µGal"],
                ["effect on gravity", signed(r.gravity_effect_ugal, 1) + " µGal"]);
    } else {
      rows.push(["left out by", r.excluded_by.join(", ")]);
      if (r.predicted_ugal !== null) rows.push(["misclosure", signed(r.predicted_ugal, 1) + " µGal"],
                                               [statName() + " if put back", fmt(r.w, 2)]);
    }
    const hint = r.kind !== "reading" ? "absolute value: change it in the Datum table" :
      r.excluded_by.length ? "click: put back" : "click: leave out · shift-click: the whole occupation";
    return tipRows(r.station + " · " + r.meter + (r.segment ? " · " + r.segment : ""), rows, hint, r.source);
  }
  function hover(node, make) {
    node.addEventListener("mousemove", ev => showTip(ev, make()));
    node.addEventListener("mouseleave", hideTip);
  }

  // --- verdict banner ------------------------------------------------------
  function verdict(parent, kind, title, detail, id) {
    const d = html("div", {class: "verdict " + kind, id: id, title: title + "\n" + detail}, null, parent);
    html("b", {}, title, d);
    html("span", {}, detail, d);
  }
  function renderVerdicts() {
    const v = clear(document.getElementById("verdicts"));
    const g = doc.tests.global, o = doc.tests.outlier, s = doc.summary;
    verdict(v, s.passed ? "ok" : "bad", s.passed ? "Verdict: passed" : "Verdict: FAILED",
            s.passed ? "no test failed and no plausibility warning" : s.failures.join("; "), "verdict-overall");
    if (g.passed === null) verdict(v, "info", "Global test: not possible", g.verdict, "verdict-global");
    else verdict(v, g.passed ? "ok" : "bad", "Global test " + (g.passed ? "passed" : "failed"),
                 "T = " + fmt(g.statistic, 1) + (g.statistic >= g.lower && g.statistic <= g.upper ? " inside " : " outside ") + fmt(g.lower, 1) + " … " + fmt(g.upper, 1) +
                 (g.passed && g.statistic < g.lower ? " (below: the a-priori sds are pessimistic)" : "") +
                 " (χ², " + g.dof + " degrees of freedom, α = " + g.alpha + "); σ0 " + fmt(s.sigma0_ugal, 2) +
                 " µGal, a-priori " + fmt(s.unit_sd_ugal, 2) + " µGal", "verdict-global");
    let worst = "";
    if (o.worst) {
      const r = doc.readings.find(x => x.id === o.worst);
      if (r) worst = " — largest |w| " + fmt(o.max_w, 2) + " at " + r.station + " (" + r.meter + ", " + timeText(r) + ")";
    }
    verdict(v, o.passed ? "ok" : "bad", "Outlier test: " + o.verdict, (o.test === "tau" ? "tau test: tau > " : "w-test: |w| > ") + fmt(o.critical, 2) + " at α0 = " + o.alpha0 + worst, "verdict-outlier");
    if (doc.left_out) {
      const lo = doc.left_out;
      verdict(v, "info", "Left-out " + lo.station + ": " + signed(lo.difference_ugal, 1) + " ± " + fmt(lo.difference_sd_ugal, 1) + " µGal",
              "adjusted minus absolute (adjusted ± " + fmt(lo.adjusted_sd_ugal, 1) + ", absolute ± " + fmt(lo.absolute_sd_ugal, 1) + " µGal)",
              "verdict-leftout");
    }
    if (s.warnings.length) verdict(v, "bad", "Warning" + (s.warnings.length > 1 ? "s" : ""), s.warnings.join("; "), "verdict-warnings");
    verdict(v, "info", s.readings + " readings, " + s.unknowns + " unknowns",
            "redundancy " + s.redundancy + ", " + s.iterations + " iterations, " + doc.exclusions.length + " exclusion rule" +
            (doc.exclusions.length === 1 ? "" : "s") + (s.notes.length ? " — " + s.notes.join("; ") : ""), "verdict-summary");
  }

  // --- controls ------------------------------------------------------------
  function renderControls() {
    document.getElementById("opt-drift_degree").value = String(doc.options.drift_degree);
    document.getElementById("opt-sd_floor").value = doc.options.sd_floor;
    document.getElementById("opt-test").value = doc.options.test;
    document.getElementById("opt-tide").value = doc.options.tide;
    document.getElementById("opt-utc_offset").value = doc.options.utc_offset === null ? "" : doc.options.utc_offset;
    document.getElementById("opt-segment_gap").value = doc.options.segment_gap;
    // Scale: null estimates none, [] every meter, else the meters named.
    const scaleBox = document.getElementById("opt-scale");
    for (const old of scaleBox.querySelectorAll("label")) old.remove();
    const scaled = doc.options.scale;
    for (const m of doc.meters) {
      const l = html("label", {class: "check"}, null, scaleBox);
      const box = html("input", {type: "checkbox", "data-meter": m.meter}, null, l);
      box.checked = scaled !== null && (scaled.length === 0 || scaled.indexOf(m.meter) >= 0);
      l.appendChild(document.createTextNode(" " + m.meter));
    }
    const t = clear(document.getElementById("datum-table"));
    const head = html("tr", {}, null, html("thead", {}, null, t));
    for (const c of ["station", "value (mGal)", "role"]) html("th", {class: "text"}, c, head);
    const body = html("tbody", {}, null, t);
    for (const d of doc.datum) {
      const tr = html("tr", {}, null, body);
      html("td", {class: "text"}, d.station, tr);
      html("td", {class: "num", title: "± " + fmt(d.sd_ugal, 1) + " µGal"}, fmt(d.gravity, 4), tr);
      const sel = html("select", {"data-station": d.station, "aria-label": "role of " + d.station}, null, html("td", {class: "text"}, null, tr));
      const roles = d.report ? ["absolute", "fixed", "left-out", "unused"] : ["fixed", "unused"];
      for (const r of roles) html("option", {value: r}, r, sel);
      sel.value = d.role;
      sel.addEventListener("change", () => change({datum: {station: d.station, role: sel.value}}, d.station + " " + sel.value));
    }
    const ul = clear(document.getElementById("exclusion-list"));
    if (!doc.exclusions.length) html("li", {class: "none"}, "nothing: every reading is used", ul);
    for (const rule of doc.exclusions) {
      const li = html("li", {title: rule}, null, ul);
      html("span", {}, ruleText(rule), li);
      const b = html("button", {type: "button", title: "put back " + rule}, "put back", li);
      b.addEventListener("click", () => change({include: rule}, "put back " + ruleText(rule)));
    }
    const undo = document.getElementById("undo"), redo = document.getElementById("redo");
    undo.disabled = !changes.done.length;
    undo.title = changes.done.length ? "Undo: " + changes.done[changes.done.length - 1].what : "Nothing to undo";
    redo.disabled = !changes.undone.length;
    redo.title = changes.undone.length ? "Redo: " + changes.undone[changes.undone.length - 1].what : "Nothing to redo";
  }
  // A rule as the surveyor knows what it leaves out: a reading or an
  // occupation by station, meter and time; the file lines are its tooltip.
  function ruleText(rule) {
    const one = doc.readings.find(r => r.rule === rule);
    if (one) return one.station + " · " + one.meter + " · " + timeText(one);
    const occ = doc.readings.filter(r => r.occupation_rule === rule);
    if (occ.length) return "occupation " + occ[0].station + " · " + occ[0].meter + " · " + timeText(occ[0]) +
      " (" + occ.length + " reading" + (occ.length === 1 ? "" : "s") + ")";
    const m = /^(station|meter|segment|time)=(.*)$/.exec(rule);
    if (m) return m[1] + " " + (m[1] === "time" ? m[2].replace("/", " – ").replace(/T/g, " ") : m[2]);
    return rule;
  }

  // --- network map ---------------------------------------------------------
  // A station's mark: a triangle for an absolute station, a square for a
  // fixed one, a circle otherwise; the fill is the colour of its largest |w|.
  // Hollow means left out: the station's readings (with a cross), or the
  // absolute value of a left-out datum station (dashed, in its |w| colour).
  function marker(g, st, datumRole, x, y, colour) {
    const r = 7;
    let shape;
    if (datumRole === "absolute" || datumRole === "left-out") {
      shape = svg("path", {d: `M${x},${y - r - 2} L${x + r + 1},${y + r - 1} L${x - r - 1},${y + r - 1} Z`}, g);
    } else if (datumRole === "fixed") {
      shape = svg("rect", {x: x - r, y: y - r, width: 2 * r, height: 2 * r}, g);
    } else {
      shape = svg("circle", {cx: x, cy: y, r: r - 1}, g);
    }
    shape.setAttribute("class", "mark");
    shape.setAttribute("fill", colour);
    shape.setAttribute("stroke", datumRole && datumRole !== "unused" ? "#1d2430" : "#ffffff");
    shape.setAttribute("stroke-width", datumRole && datumRole !== "unused" ? "2" : "1.5");
    if (datumRole === "left-out") {
      shape.setAttribute("fill", "#ffffff");
      shape.setAttribute("stroke", colour);
      shape.setAttribute("stroke-width", "2.5");
      shape.setAttribute("stroke-dasharray", "3 2");
    }
    if (st.excluded) {
      shape.setAttribute("fill", "#ffffff");
      shape.setAttribute("stroke", "#9aa3ae");
      svg("path", {d: `M${x - 4},${y - 4} L${x + 4},${y + 4} M${x + 4},${y - 4} L${x - 4},${y + 4}`, stroke: "#9aa3ae", "stroke-width": 2}, g);
    }
  }
  // A legend entry: a small drawing and its words.
  function legendItem(parent, label, draw) {
    const item = html("span", {class: "item"}, null, parent);
    const s = svg("svg", {width: 18, height: 16, viewBox: "0 0 18 16"}, item);
    draw(s);
    item.appendChild(document.createTextNode(label));
  }
  function stationTip(st) {
    const d = doc.datum.find(x => x.station === st.name);
    const rows = [["kind", st.kind + (d ? " (datum: " + d.role + ")" : "")], ["gravity", fmt(st.gravity, 4) + " mGal"],
                  ["sd", fmt(st.sd_ugal, 1) + " µGal"], ["largest |w|", fmt(st.max_w, 2)], ["readings used", String(st.readings)]];
    if (st.adjusted_minus_absolute_ugal !== null) rows.push(["adjusted − absolute", signed(st.adjusted_minus_absolute_ugal, 1) + " µGal"]);
    return tipRows("station " + st.name, rows, st.excluded ? "click: put the station back" : "click: leave out every reading of the station");
  }
  // The stations without coordinates, listed beside the map.
  function renderNoCoords() {
    const missing = doc.stations.filter(s => s.lat === null || s.lon === null);
    const nc = clear(document.getElementById("no-coords"));
    nc.hidden = !missing.length;
    if (missing.length) {
      html("b", {}, "Without coordinates", nc);
      const ul = html("ul", {}, null, nc);
      for (const s of missing) {
        const li = html("li", {class: "clickable"}, s.name + (s.excluded ? " (left out)" : ""), ul);
        li.style.color = wColour(s.max_w);
        li.addEventListener("click", () => toggle(s.rule, "station " + s.name));
        hover(li, () => stationTip(s));
      }
    }
  }
  // What a station's mark is drawn from: its datum role, the colour of its largest |w|, and
  // whether it is left out.
  function markLook(st, roles) { return roles[st.name] + " " + wColour(st.max_w) + " " + st.excluded; }
  // What the names on the map are placed by: each station's rank (placeLabels).
  function labelRanks(roles) {
    const t = doc.tests.outlier.critical;
    return stationsByName().map(st => (roles[st.name] && roles[st.name] !== "unused" ? 2 : 0) +
                                  (st.max_w !== null && st.max_w >= t ? 1 : 0)).join("");
  }
  // The stations in the order of their names: the map draws them so, whatever their order in
  // the document (which a change may alter).
  function stationsByName() { return doc.stations.slice().sort((a, b) => a.name < b.name ? -1 : a.name > b.name ? 1 : 0); }
  // The map's legend: the marks by |w| and datum role, and the colours of the ties.
  function renderMapLegend() {
    const legend = clear(document.getElementById("map-legend"));
    const t = doc.tests.outlier.critical;
    const none = {excluded: false};
    for (const [w, l] of [[0, "|w| < " + fmt(2 * t / 3, 2)], [t * 0.9, fmt(2 * t / 3, 2) + " to " + fmt(t, 2)], [t, "≥ " + fmt(t, 2)]]) {
      legendItem(legend, l, s => marker(s, none, undefined, 9, 8, wColour(w)));
    }
    legendItem(legend, "absolute", s => marker(s, none, "absolute", 9, 9, wColour(0)));
    legendItem(legend, "fixed", s => marker(s, none, "fixed", 9, 8, wColour(0)));
    legendItem(legend, "absolute left out", s => marker(s, none, "left-out", 9, 9, wColour(0)));
    legendItem(legend, "station left out", s => marker(s, {excluded: true}, undefined, 9, 8, wColour(0)));
    const tieMeters = [...new Set(doc.ties.filter(x => x.meters.length === 1).map(x => x.meters[0]))];
    for (const name of tieMeters) {
      legendItem(legend, name, s => svg("line", {x1: 1, y1: 8, x2: 17, y2: 8, stroke: meterColour(name), "stroke-width": 3, "stroke-opacity": 0.55}, s));
    }
    if (doc.ties.some(x => x.meters.length > 1)) {
      legendItem(legend, "several meters", s => svg("line", {x1: 1, y1: 8, x2: 17, y2: 8, stroke: "#5c6675", "stroke-width": 3, "stroke-opacity": 0.55}, s));
    }
  }
  function tieColour(tie) { return tie.meters.length > 1 ? "#5c6675" : meterColour(tie.meters[0]); }
  // What the ties are drawn from.  Past MAP_TIE_LINES ties they are one path a colour, of its
  // ties in the order of their stations' names: the same drawing for the same ties, whatever
  // their order in the document.
  function tiesKey() {
    if (doc.ties.length <= MAP_TIE_LINES) return JSON.stringify(doc.ties.map(x => [x.a, x.b, x.meters, x.count]));
    return doc.ties.map(x => tieColour(x) + " " + x.a + " " + x.b).sort().join("\n");
  }
  function drawTies(ties, pos) {
    clear(ties);
    if (doc.ties.length <= MAP_TIE_LINES) {
      for (const tie of doc.ties) {
        const a = pos[tie.a], b = pos[tie.b];
        if (!a || !b) continue;
        const line = svg("line", {x1: a[0], y1: a[1], x2: b[0], y2: b[1], stroke: tieColour(tie), "stroke-opacity": 0.55,
                                  "stroke-width": Math.min(1 + tie.count, 6)}, ties);
        hover(line, () => tipRows(tie.a + " – " + tie.b, [["ties", String(tie.count)], ["meters", tie.meters.join(", ")]]));
      }
    } else {
      // Many ties: one thin path a colour, without a tooltip of each.
      const paths = {};
      for (const tie of doc.ties) {
        const a = pos[tie.a], b = pos[tie.b];
        if (!a || !b) continue;
        const colour = tieColour(tie);
        (paths[colour] || (paths[colour] = [])).push([tie.a + " " + tie.b, "M" + a[0].toFixed(1) + "," + a[1].toFixed(1) + "L" + b[0].toFixed(1) + "," + b[1].toFixed(1)]);
      }
      for (const colour of Object.keys(paths).sort()) {
        const d = paths[colour].sort((x, y) => x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0).map(x => x[1]).join("");
        svg("path", {d: d, stroke: colour, "stroke-opacity": 0.35, "stroke-width": 1, fill: "none", class: "ties"}, ties);
      }
    }
  }
  // The map as last drawn: what the place of its marks was drawn from (key), what its legend
  // and its ties were drawn from, the look of each station's mark and the ranks its names were
  // placed by.  A change that keeps the key (one that leaves a reading out) draws again only
  // the ties when they changed, the marks whose look changed, and places the names again
  // only when a rank changed.
  let mapDrawn = null;
  function renderMap() {
    const m = document.getElementById("map");
    const box = drawSize();
    const W = box.mapW || 800, H = box.mapH || 480;
    const roles = {};
    for (const d of doc.datum) roles[d.station] = d.role;
    renderNoCoords();
    const key = JSON.stringify([W, H, doc.meters.map(x => x.meter), stationsByName().map(s => [s.name, s.lat, s.lon])]);
    const legendKey = JSON.stringify([doc.tests.outlier.critical, doc.meters.map(x => x.meter),
                                      [...new Set(doc.ties.map(x => x.meters.join(" ")))]]);
    const tied = tiesKey();
    if (mapDrawn && mapDrawn.key === key && mapDrawn.view.parentNode === m) {
      if (mapDrawn.legend !== legendKey) { renderMapLegend(); mapDrawn.legend = legendKey; }
      if (mapDrawn.tied !== tied) {
        drawTies(mapDrawn.ties, mapDrawn.pos);
        for (const l of mapDrawn.ties.querySelectorAll("line, path.ties")) l.style.strokeWidth = (+l.getAttribute("stroke-width")) / mapView.k;
        mapDrawn.tied = tied;
      }
      updateMarks(m, roles);
      return;
    }
    clear(m);
    mapDrawn = null;
    mapGeom = null;
    m.setAttribute("viewBox", `0 0 ${W} ${H}`);
    const placed = stationsByName().filter(s => s.lat !== null && s.lon !== null);
    renderMapLegend();
    if (!placed.length) { text(m, 20, 30, "No station has coordinates in the survey files.", {class: "label"}); return; }
    const lat0 = placed.reduce((a, s) => a + s.lat, 0) / placed.length;
    const k = Math.cos(lat0 * Math.PI / 180);
    const xs = placed.map(s => s.lon * k), ys = placed.map(s => s.lat);
    const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
    const pad = 40;
    const scale = Math.min((W - 2 * pad) / Math.max(x1 - x0, 1e-6), (H - 2 * pad) / Math.max(y1 - y0, 1e-6));
    const cx = (W - scale * (x1 - x0)) / 2, cy = (H - scale * (y1 - y0)) / 2;
    const pos = {};
    for (const s of placed) pos[s.name] = [cx + (s.lon * k - x0) * scale, H - cy - (s.lat - y0) * scale];
    const view = svg("g", {class: "view"}, m);
    const ties = svg("g", {}, view);
    drawTies(ties, pos);
    mapGeom = {scale: scale, pad: pad, W: W, H: H};
    const nodes = svg("g", {}, view);
    // A station's name is drawn by placeLabels, only where it is shown; the
    // clicks and tooltips of the marks are the map's own (see zoomable).
    mapStations = {};
    const looks = {};
    for (const s of placed) {
      const [x, y] = pos[s.name];
      const g = svg("g", {class: "station clickable", "data-station": s.name, "data-x": x, "data-y": y}, nodes);
      marker(g, s, roles[s.name], x, y, wColour(s.max_w));
      mapStations[s.name] = s;
      looks[s.name] = markLook(s, roles);
    }
    zoomable(m);
    mapDrawn = {key: key, legend: legendKey, tied: tied, view: view, ties: ties, pos: pos, looks: looks, ranks: labelRanks(roles)};
  }
  // The marks of the map drawn again where their look changed; the map's clicks and tooltips
  // take the stations of the document shown.
  function updateMarks(m, roles) {
    const byName = {};
    for (const st of doc.stations) byName[st.name] = st;
    mapStations = {};
    for (const g of mapDrawn.view.querySelectorAll("g.station")) {
      const st = byName[g.dataset.station], look = markLook(st, roles);
      mapStations[st.name] = st;
      if (mapDrawn.looks[st.name] === look) continue;
      mapDrawn.looks[st.name] = look;
      // The mark is drawn under the station's name, as placeLabels adds it.
      const label = g.querySelector("text");
      clear(g);
      marker(g, st, roles[st.name], +g.dataset.x, +g.dataset.y, wColour(st.max_w));
      if (label) g.appendChild(label);
    }
    const ranks = labelRanks(roles);
    if (ranks !== mapDrawn.ranks) { mapDrawn.ranks = ranks; placeLabels(m, mapDrawn.view); }
  }
  // Scale bar: a round length along the parallel of the network's middle,
  // drawn for the zoom in force (x and y are degrees of latitude, 111.32 km).
  function drawScaleBar(m) {
    const old = m.querySelector("g.scalebar");
    if (old) old.remove();
    if (!mapGeom) return;
    const pxPerKm = mapGeom.scale * mapView.k / 111.32;
    const spanKm = (mapGeom.W - 2 * mapGeom.pad) / pxPerKm;
    const bar = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500].find(v => v > spanKm / 6) || 500;
    const bx = mapGeom.pad, by = mapGeom.H - 14, bw = bar * pxPerKm;
    const g = svg("g", {class: "scalebar", "data-km": bar}, m);
    svg("path", {d: `M${bx},${by - 4} V${by} H${bx + bw} V${by - 4}`, stroke: "#5c6675", fill: "none"}, g);
    text(g, bx + bw + 6, by, bar < 1 ? Math.round(bar * 1000) + " m" : bar + " km", {class: "tick"});
  }
  // Where each station's name goes: the first of these places beside its mark
  // (screen px from the mark, text anchor) that covers no mark and no name
  // placed before it.  Datum and flagged stations are placed first and always
  // shown, where they cover the fewest (another name counts more than a
  // mark); another name with no free place is hidden (it is in the tooltip,
  // and zooming in brings it back).
  const LABEL_PLACES = [[9, -7, "start"], [9, 15, "start"], [-9, -7, "end"], [-9, 15, "end"], [0, -12, "middle"],
                        [0, 22, "middle"], [14, 4, "start"], [-14, 4, "end"], [18, -18, "start"], [-18, -18, "end"],
                        [18, 28, "start"], [-18, 28, "end"], [0, -24, "middle"], [0, 34, "middle"]];
  const labelWidths = {};
  function placeLabels(m, view) {
    const roles = {};
    for (const d of doc.datum) roles[d.station] = d.role;
    const W = mapGeom ? mapGeom.W : 800, H = mapGeom ? mapGeom.H : 480;
    const items = [];
    const byName = {};
    for (const st of doc.stations) byName[st.name] = st;
    for (const g of view.querySelectorAll("g.station")) {
      const t = g.querySelector("text");
      const st = byName[g.getAttribute("data-station")];
      const rank = (roles[st.name] && roles[st.name] !== "unused" ? 2 : 0) + (st.max_w !== null && st.max_w >= doc.tests.outlier.critical ? 1 : 0);
      const x0 = +g.getAttribute("data-x"), y0 = +g.getAttribute("data-y");
      const x = x0 * mapView.k + mapView.x, y = y0 * mapView.k + mapView.y;
      items.push({g: g, t: t, rank: rank, x: x, y: y, x0: x0, y0: y0, name: st.name, dot: [x - 8, y - 9, x + 8, y + 8],
                  inView: x > -20 && x < W + 20 && y > -20 && y < H + 20});
    }
    // Level of detail: a name out of view is not placed (a datum station's always is); with more
    // stations in view than MAP_NAMES, only the datum and flagged stations are named (zooming in
    // names the others).
    const inView = items.filter(i => i.inView);
    const crowded = inView.length > MAP_NAMES;
    for (const it of items) {
      if ((!it.inView && it.rank < 2) || (crowded && it.rank === 0)) { if (it.t) it.t.style.display = "none"; it.skip = true; continue; }
      if (!it.t) it.t = text(it.g, it.x0 + 9, it.y0 - 7, it.name, {class: "label", "data-x": it.x0, "data-y": it.y0});
      // A label's width is measured once per name (a measure makes the browser lay out the page).
      if (labelWidths[it.name] === undefined) labelWidths[it.name] = it.t.getComputedTextLength() || 6.6 * it.name.length;
      it.w = labelWidths[it.name];
    }
    items.sort((a, b) => b.rank - a.rank || (a.name < b.name ? -1 : 1));
    const hit = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
    const dots = inView.map(i => i.dot), names = [];
    for (const it of items) {
      if (it.skip) continue;
      let best = null, bestHits = Infinity;
      for (const [dx, dy, anchor] of LABEL_PLACES) {
        const left = it.x + dx - (anchor === "end" ? it.w : anchor === "middle" ? it.w / 2 : 0);
        const box = [left - 1, it.y + dy - 10, left + it.w + 1, it.y + dy + 3];
        const hits = dots.filter(b => b !== it.dot && hit(box, b)).length + 10 * names.filter(b => hit(box, b)).length +
          (box[0] < 0 || box[2] > W || box[1] < 0 || box[3] > H ? 0.5 : 0);
        if (hits < bestHits) { best = [dx, dy, anchor, box]; bestHits = hits; }
        if (hits === 0) break;
      }
      const show = bestHits === 0 || it.rank >= 2;
      it.t.style.display = show ? "" : "none";
      if (!show) continue;
      // The label is drawn in the station's group, which is scaled by 1/k about the mark.
      it.t.setAttribute("x", it.x0 + best[0]);
      it.t.setAttribute("y", it.y0 + best[1]);
      it.t.setAttribute("text-anchor", best[2]);
      names.push(best[3]);
    }
  }
  // Ties drawn one by one up to this many; station names placed up to this many stations in view.
  const MAP_TIE_LINES = 3000;
  const MAP_NAMES = 300;
  // Wheel zooms about the pointer, dragging pans; markers and labels keep their size.
  let mapView = {k: 1, x: 0, y: 0};
  let mapGeom = null;
  // The stations drawn on the map, by name.
  let mapStations = {};
  function applyView(m) {
    const view = m.querySelector("g.view");
    if (!view) return;
    view.setAttribute("transform", `translate(${mapView.x},${mapView.y}) scale(${mapView.k})`);
    for (const g of view.querySelectorAll("g.station")) {
      const x = +g.getAttribute("data-x"), y = +g.getAttribute("data-y");
      g.setAttribute("transform", `translate(${x},${y}) scale(${1 / mapView.k}) translate(${-x},${-y})`);
    }
    for (const l of view.querySelectorAll("line, path.ties")) l.style.strokeWidth = (+l.getAttribute("stroke-width")) / mapView.k;
    placeLabels(m, view);
    drawScaleBar(m);
  }
  function zoomable(m) {
    applyView(m);
    if (m.dataset.zoomWired) return;
    m.dataset.zoomWired = "1";
    // One listener for every station's mark: a click leaves the station out
    // or puts it back; the pointer over a mark shows its tooltip.
    const stationAt = node => {
      const g = node && node.closest ? node.closest("g.station") : null;
      return g && mapStations[g.dataset.station] ? g : null;
    };
    m.addEventListener("click", ev => {
      const g = stationAt(ev.target);
      if (g) { const s = mapStations[g.dataset.station]; toggle(s.rule, "station " + s.name); }
    });
    m.addEventListener("mousemove", ev => {
      const g = stationAt(ev.target);
      if (g) showTip(ev, stationTip(mapStations[g.dataset.station]));
    });
    m.addEventListener("mouseout", ev => {
      const g = stationAt(ev.target);
      if (g && !g.contains(ev.relatedTarget)) hideTip();
    });
    const point = ev => {
      const r = m.getBoundingClientRect(), vb = m.viewBox.baseVal;
      return [(ev.clientX - r.left) * vb.width / r.width, (ev.clientY - r.top) * vb.height / r.height];
    };
    m.addEventListener("wheel", ev => {
      ev.preventDefault();
      const [px, py] = point(ev);
      const f = ev.deltaY < 0 ? 1.25 : 0.8;
      const k = Math.min(40, Math.max(1, mapView.k * f));
      mapView.x = px - (px - mapView.x) * k / mapView.k;
      mapView.y = py - (py - mapView.y) * k / mapView.k;
      mapView.k = k;
      if (k === 1) mapView = {k: 1, x: 0, y: 0};
      applyView(m);
    }, {passive: false});
    let drag = null;
    m.addEventListener("mousedown", ev => { drag = point(ev); });
    addEventListener("mouseup", () => { drag = null; });
    m.addEventListener("mousemove", ev => {
      if (!drag || !(ev.buttons & 1)) return;
      const p = point(ev);
      mapView.x += p[0] - drag[0]; mapView.y += p[1] - drag[1];
      drag = p;
      applyView(m);
    });
  }

  // --- residuals against time, one plot a meter ----------------------------
  // Gaps longer than this (hours) are cut out of the time axis.
  const CUT_HOURS = 1.5;
  function pieces(times) {
    const out = [];
    for (const t of times) {
      const p = out[out.length - 1];
      if (p && t - p[1] <= CUT_HOURS) p[1] = t;
      else out.push([t, t]);
    }
    return out;
  }
  function timeAxis(times, left, width, gapPx) {
    const ps = pieces(times);
    const margin = 0.15;
    const spans = ps.map(p => p[1] - p[0] + 2 * margin);
    const total = spans.reduce((a, b) => a + b, 0);
    const px = (width - gapPx * (ps.length - 1)) / total;
    const starts = [];
    let x = left;
    for (let i = 0; i < ps.length; i++) { starts.push(x); x += spans[i] * px + gapPx; }
    const map = t => {
      for (let i = 0; i < ps.length; i++) {
        if (t <= ps[i][1] + margin || i === ps.length - 1) return starts[i] + (t - ps[i][0] + margin) * px;
      }
      return left;
    };
    return {pieces: ps, starts: starts, px: px, margin: margin, map: map, gapPx: gapPx};
  }
  // Tick labels closer than this (px) to the one before are left out: at a
  // cut the last hour of one piece and the first of the next meet.
  const TICK_SPACE = 38;
  const DAY_SPACE = 76;
  function drawTimeTicks(g, axis, y, top) {
    let lastLabel = -Infinity, lastDay = -Infinity;
    axis.pieces.forEach((p, i) => {
      const a = axis.starts[i], b = a + (p[1] - p[0] + 2 * axis.margin) * axis.px;
      svg("line", {x1: a, y1: y, x2: b, y2: y}, g);
      const perHour = axis.px;
      const step = perHour > 60 ? 1 : perHour > 30 ? 2 : 4;
      for (const h of wholeHours(p[0] - axis.margin, p[1] + axis.margin, step)) {
        const x = axis.map(h);
        svg("line", {x1: x, y1: y, x2: x, y2: y + 4}, g);
        if (x - lastLabel < TICK_SPACE) continue;
        text(g, x, y + 15, clock(h), {"text-anchor": "middle", class: "tick time-tick"});
        lastLabel = x;
      }
      // The date over each piece, where it fits beside the one before.
      if (originMs !== null && a - lastDay >= DAY_SPACE) { text(g, a + 2, top - 5, day(p[0]), {class: "tick"}); lastDay = a; }
      if (i > 0) {
        const gx = a - axis.gapPx / 2;
        svg("line", {x1: gx, y1: top, x2: gx, y2: y, class: "gap"}, g);
      }
    });
  }
  // --- the marks of the readings in a plot ---------------------------------
  // Past this many readings in the plots of a kind the marks are painted on a
  // canvas laid over the plot's SVG (which keeps the axes, titles and
  // legends): tens of thousands of SVG elements take the browser seconds.  A
  // click or hover on the plot then finds the nearest mark within HIT_PX.
  const SVG_MARKS = 3000;
  const HIT_PX = 8;
  // mark: {x, y, reading, look: "used" | "warn" | "flagged" | "hollow", colour, r}
  // The marks of a plot are a layer of their own (an SVG group, or a canvas with the plot's
  // click and hover), which a redraw of the marks alone paints again: drawMarks makes the
  // layer and paints it, layer.paint(marks) paints it anew.
  function drawMarks(s, wrap, marks, width, height, onCanvas) {
    const layer = onCanvas ? canvasLayer(s, wrap, width, height) : svgLayer(s);
    layer.paint(marks);
    return layer;
  }
  function svgLayer(s) {
    let pts = null;
    return {paint(marks) {
      const next = svg("g", {});
      for (const m of marks) {
        let node;
        if (m.look === "hollow") {
          node = svg("circle", {cx: m.x, cy: m.y, r: m.r + 0.5, fill: "#fff", stroke: "#6b7480", "stroke-width": 1.5}, next);
        } else if (m.look === "flagged") {
          node = svg("g", {}, next);
          svg("circle", {cx: m.x, cy: m.y, r: 2 * m.r + 1, fill: "none", stroke: "#c62828", "stroke-width": 2}, node);
          svg("circle", {cx: m.x, cy: m.y, r: m.r + 0.5, fill: "#c62828"}, node);
        } else {
          node = svg("circle", {cx: m.x, cy: m.y, r: m.r, fill: m.colour, stroke: m.look === "warn" ? "#e09b00" : "#fff",
                                "stroke-width": m.look === "warn" ? 1.5 : 1}, next);
        }
        node.setAttribute("class", "pt clickable");
        node.setAttribute("data-id", m.reading.id);
        node.addEventListener("click", ev => readingClick(m.reading, ev));
        hover(node, () => readingTip(m.reading));
      }
      // In the place of the marks before: drawn over what the plot drew before them.
      if (pts) s.replaceChild(next, pts); else s.appendChild(next);
      pts = next;
    }};
  }
  function canvasLayer(s, wrap, width, height) {
    const dpr = window.devicePixelRatio || 1;
    const c = html("canvas", {class: "marks", width: Math.round(width * dpr), height: Math.round(height * dpr)}, null, wrap);
    c.style.width = width + "px";
    c.style.height = height + "px";
    const g = c.getContext("2d");
    g.scale(dpr, dpr);
    let marks = [], img = null;
    const dot = (m, r, fill, stroke, lw) => {
      g.beginPath();
      g.arc(m.x, m.y, r, 0, 2 * Math.PI);
      if (fill) { g.fillStyle = fill; g.fill(); }
      if (stroke) { g.strokeStyle = stroke; g.lineWidth = lw; g.stroke(); }
    };
    const nearest = ev => {
      const box = s.getBoundingClientRect();
      const x = (ev.clientX - box.left) * width / box.width, y = (ev.clientY - box.top) * height / box.height;
      let best = null, d2 = HIT_PX * HIT_PX;
      for (const m of marks) {
        const d = (m.x - x) * (m.x - x) + (m.y - y) * (m.y - y);
        if (d <= d2) { best = m; d2 = d; }
      }
      return best;
    };
    const own = ev => !ev.target.closest || ev.target === s || !ev.target.closest(".clickable");
    s.addEventListener("click", ev => { if (!own(ev)) return; const m = nearest(ev); if (m) readingClick(m.reading, ev); });
    s.addEventListener("mousemove", ev => {
      if (!own(ev)) return;
      const m = nearest(ev);
      s.style.cursor = m ? "pointer" : "";
      if (m) showTip(ev, readingTip(m.reading)); else hideTip();
    });
    s.addEventListener("mouseleave", hideTip);
    return {paint(next) {
      marks = next;
      // paintDiscs lays its pixels over a clear canvas; the arcs are drawn over them.
      g.clearRect(0, 0, width, height);
      img = paintDiscs(g, marks, dpr, c.width, c.height, img) || img;
      for (const m of marks) if (m.look === "warn") dot(m, m.r, m.colour, "#e09b00", 1.5);
      for (const m of marks) if (m.look === "hollow") dot(m, m.r + 0.5, "#fff", "#6b7480", 1.5);
      for (const m of marks) if (m.look === "flagged") { dot(m, 2 * m.r + 1, null, "#c62828", 2); dot(m, m.r + 0.5, "#c62828"); }
    }};
  }
  // The plain marks (look "used") are painted straight into the canvas's pixels: a pixel
  // at the disc's rim takes the share of it that the disc covers (radius + ½
  // less its centre's distance from the disc's centre, in device pixels),
  // laid over what is there.  The browser's own arcs cost tens of
  // microseconds each, seconds for a large survey's readings.  A pixel already opaque in the
  // disc's colour stays so (the share of the disc over it gives it back): it is passed over.
  // Returns the image painted, which the next painting of the canvas may reuse.
  const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  function paintDiscs(g, marks, dpr, w, h, img) {
    if (!marks.length) return;
    // The pixels of the last painting are cleared and painted again (fresh memory is slow to come by).
    if (!img || img.width !== w || img.height !== h) img = g.createImageData(w, h);
    else img.data.fill(0);
    const px = img.data, words = new Uint32Array(px.buffer, px.byteOffset, w * h);
    const rgb = new Map();
    for (const m of marks) {
      if (m.look !== "used") continue;
      let c = rgb.get(m.colour);
      if (!c) {
        const v = parseInt(m.colour.slice(1), 16), r = v >> 16, gr = (v >> 8) & 255, b = v & 255;
        // The colour opaque as one word of the pixels, in the machine's byte order.
        c = [r, gr, b, LITTLE_ENDIAN ? ((255 << 24) | (b << 16) | (gr << 8) | r) >>> 0 : ((r << 24) | (gr << 16) | (b << 8) | 255) >>> 0];
        rgb.set(m.colour, c);
      }
      const word = c[3];
      const cx = m.x * dpr, cy = m.y * dpr, r = m.r * dpr;
      // Pixels whose centre is within r − ½ are covered whole, beyond r + ½ not at all.
      const inner = r > 0.5 ? (r - 0.5) * (r - 0.5) : -1, outer = (r + 0.5) * (r + 0.5);
      const x0 = Math.max(0, Math.floor(cx - r - 1)), x1 = Math.min(w - 1, Math.ceil(cx + r + 1));
      const y0 = Math.max(0, Math.floor(cy - r - 1)), y1 = Math.min(h - 1, Math.ceil(cy + r + 1));
      for (let y = y0; y <= y1; y++) {
        const dy = y + 0.5 - cy, room = outer - dy * dy;
        if (!(room > 0)) continue;
        // The pixels of the row whose centre may lie within r + ½ (a few more: the test below decides).
        const half = Math.sqrt(room);
        const xa = Math.max(x0, Math.floor(cx - 0.5 - half)), xb = Math.min(x1, Math.ceil(cx - 0.5 + half));
        const row = y * w;
        for (let x = xa; x <= xb; x++) {
          const at = row + x;
          // A pixel of this colour, opaque, stays so under any share of the disc.
          if (words[at] === word) continue;
          const dx = x + 0.5 - cx, d2 = dx * dx + dy * dy;
          if (!(d2 < outer)) continue;
          if (d2 <= inner) { words[at] = word; continue; }
          const a = Math.min(1, r + 0.5 - Math.sqrt(d2));
          if (!(a > 0)) continue;
          const k = at * 4;
          const under = px[k + 3] / 255 * (1 - a), out = a + under;
          px[k] = (c[0] * a + px[k] * under) / out;
          px[k + 1] = (c[1] * a + px[k + 1] * under) / out;
          px[k + 2] = (c[2] * a + px[k + 2] * under) / out;
          px[k + 3] = out * 255;
        }
      }
    }
    g.putImageData(img, 0, 0);
    return img;
  }
  function largest(values, start) {
    let out = start;
    for (const v of values) if (v > out) out = v;
    return out;
  }

  // The readings of a meter in time order, as indexes into the document's columns: kept while
  // the meter and time columns are those of the last document (a change that only re-adjusts
  // keeps them, and the page then shares them with the document before).
  let meterOrder = {meter: null, hours: null, meters: null, order: {}, made: 0};
  function meterIndexes(name) {
    const c = columns;
    if (meterOrder.meter !== c.meter || meterOrder.hours !== c.t_hours || meterOrder.meters !== c.meters) {
      meterOrder = {meter: c.meter, hours: c.t_hours, meters: c.meters, order: {}, made: meterOrder.made + 1};
    }
    let order = meterOrder.order[name];
    if (!order) {
      const k = c.meters.indexOf(name), t = c.t_hours;
      order = [];
      for (let i = 0; i < c.count; i++) if (c.meter[i] === k) order.push(i);
      order.sort((a, b) => t[a] - t[b]);
      meterOrder.order[name] = order;
    }
    return order;
  }
  // The residual scale: the largest |residual| and a margin, rounded up to two significant
  // digits, so that a change that moves no residual far keeps the plots' axes.
  function residualLimit(largestResidual) {
    const v = largestResidual * 1.15, step = Math.pow(10, Math.floor(Math.log10(v)) - 1);
    return Math.ceil(v / step - 1e-9) * step;
  }
  // The residual plots as last drawn: what their axes, titles and legend were drawn from (key)
  // and each plot's marks layer, the place of its readings on the time axis and its scale.
  let residualPlots = null;
  function renderResiduals() {
    const box = document.getElementById("residuals");
    const width = Math.max(600, drawSize().residuals || 1000);
    const t = doc.tests.outlier.critical;
    const c = columns, res = c.residual_ugal;
    // One residual scale for every meter, so that the plots compare by eye.
    let big = 5, anyLeftOut = false;
    for (let i = 0; i < c.count; i++) {
      const v = res[i];
      if (v === null) anyLeftOut = true;
      else if (Math.abs(v) > big) big = Math.abs(v);
    }
    const lim = residualLimit(big);
    const onCanvas = doc.readings.length > SVG_MARKS;
    const H = 240, L = 56, R = 14, T = 38, B = 42;
    // A strip above the time axis holds the left-out readings; while any
    // meter has one, every plot keeps its room, so the scales stay alike.
    const strip = anyLeftOut ? 18 : 0;
    const y = v => T + (H - T - B - strip) * (1 - (v + lim) / (2 * lim));
    const orders = doc.meters.map(m => meterIndexes(m.meter));
    const key = JSON.stringify([width, t, lim, anyLeftOut, onCanvas, originMs, meterOrder.made, printing,
      doc.meters.map((m, k) => [m.meter, m.rule, orders[k].length, orders[k].some(i => res[i] === null)])]);
    if (!residualPlots || residualPlots.key !== key || residualPlots.box !== box) {
      // Painted plots of the same size and meters keep their canvas (and its pixels' memory).
      const layout = JSON.stringify([width, onCanvas, printing, orders.map(o => o.length > 0)]);
      const kept = onCanvas && residualPlots && residualPlots.layout === layout && residualPlots.box === box ? residualPlots.plots : null;
      residualPlots = {key: key, layout: layout, box: box,
                       plots: drawResidualFrames(box, width, H, L, R, T, B, lim, strip, y, orders, onCanvas, kept)};
    }
    // The marks, painted again over the plots kept.
    const warn = 2 * t / 3, w = c.w, flagged = c.flagged, rows = doc.readings;
    // Each plot's marks are objects kept with its frame, filled anew here.
    for (const p of residualPlots.plots) {
      const marks = p.marks || (p.marks = p.order.map((i, k) => ({x: p.xs[k], y: 0, r: 3.5, look: "", reading: rows[i], colour: p.colour})));
      p.order.forEach((i, k) => {
        const v = res[i], m = marks[k];
        m.reading = rows[i];
        if (v === null) { m.y = H - B - strip / 2; m.look = "hollow"; } else {
          m.y = y(v);
          m.look = flagged[i] === 1 ? "flagged" : Math.abs(w[i]) >= warn ? "warn" : "used";
        }
      });
      p.layer.paint(marks);
    }
  }
  // The plots' axes, titles and legend, and an empty marks layer in each.
  function drawResidualFrames(box, width, H, L, R, T, B, lim, strip, y, orders, onCanvas, kept) {
    if (!kept) clear(box);
    const t = doc.tests.outlier.critical;
    const legend = clear(document.getElementById("residual-legend"));
    for (const meter of doc.meters) {
      legendItem(legend, meter.meter, s => svg("circle", {cx: 9, cy: 8, r: 3.5, fill: meterColour(meter.meter), stroke: "#fff", "stroke-width": 1.5}, s));
    }
    legendItem(legend, "|w| ≥ " + fmt(2 * t / 3, 2), s => svg("circle", {cx: 9, cy: 8, r: 3.5, fill: meterColour(doc.meters[0].meter), stroke: "#e09b00", "stroke-width": 1.5}, s));
    legendItem(legend, "flagged, |w| ≥ " + fmt(t, 2), s => {
      svg("circle", {cx: 9, cy: 8, r: 6.5, fill: "none", stroke: "#c62828", "stroke-width": 1.5}, s);
      svg("circle", {cx: 9, cy: 8, r: 3, fill: "#c62828"}, s);
    });
    legendItem(legend, "left out", s => svg("circle", {cx: 9, cy: 8, r: 4, fill: "#fff", stroke: "#6b7480", "stroke-width": 1.5}, s));
    const plots = [], hours = columns.t_hours, res = columns.residual_ugal;
    doc.meters.forEach((meter, k) => {
      const order = orders[k];
      if (!order.length) return;
      const old = kept ? kept[plots.length] : null;
      // The viewBox lets a print scale the plot to the paper's width.
      const wrap = old ? old.wrap : html("div", {class: "plot-wrap"}, null, box);
      const s = old ? old.s : svg("svg", {width: width, height: H, viewBox: `0 0 ${width} ${H}`, class: "residual-plot"}, wrap);
      s.setAttribute("data-meter", meter.meter);
      // The time axis (drawn first) is kept while the readings' times are; the rest is drawn again.
      const timeKey = JSON.stringify([width, originMs, meterOrder.made, meter.meter, meterColour(meter.meter)]);
      const same = old && old.timeKey === timeKey;
      if (same) { while (s.lastChild !== old.time) s.removeChild(s.lastChild); } else clear(s);
      const axis = same ? old.axis : timeAxis(order.map(i => hours[i]), L, width - L - R, 22);
      const time = same ? old.time : svg("g", {class: "axis"}, s);
      if (!same) drawTimeTicks(time, axis, H - B, T);
      const g = svg("g", {class: "axis"}, s);
      const grid = svg("g", {class: "grid"}, s);
      for (const v of niceTicks(-lim, lim, 6)) {
        svg("line", {x1: L, y1: y(v), x2: width - R, y2: y(v)}, grid);
        text(g, L - 6, y(v) + 4, String(v), {"text-anchor": "end", class: "tick"});
      }
      svg("line", {x1: L, y1: y(0), x2: width - R, y2: y(0), stroke: "#7b8594"}, s);
      if (order.some(i => res[i] === null)) {
        svg("rect", {x: L, y: H - B - strip, width: width - L - R, height: strip, class: "band"}, s);
        text(s, L - 6, H - B - 5, "left out", {"text-anchor": "end", class: "tick"});
      }
      const head = text(s, 8, 16, meter.meter + " ", {class: "title clickable"});
      const sub = svg("tspan", {class: "tick"}, head);
      sub.textContent = " residual (µGal), modelled − observed";
      head.addEventListener("click", () => toggle(meter.rule, "meter " + meter.meter));
      hover(head, () => tipRows("meter " + meter.meter, [["readings", String(order.length)]],
        isExcluded(meter.rule) ? "click: put the meter back" : "click: leave out every reading of the meter"));
      plots.push({order: order, xs: same ? old.xs : order.map(i => axis.map(hours[i])), marks: same ? old.marks : null,
                  colour: meterColour(meter.meter), wrap: wrap, s: s, axis: axis, time: time, timeKey: timeKey,
                  layer: old ? old.layer : onCanvas ? canvasLayer(s, wrap, width, H) : svgLayer(s)});
    });
    return plots;
  }

  // --- drift of each segment -----------------------------------------------
  // The drift plots as last drawn: what their cells were made from (key), each segment's
  // cell and, once drawn, its plot.  A change that keeps the segments keeps the cells; a plot
  // drawn keeps its axes while they are drawn from the same values and draws its curve and
  // marks again.
  let driftCells = null;
  function renderDrifts() {
    const box = document.getElementById("drifts");
    const onCanvas = doc.driftPoints > SVG_MARKS;
    const bySegment = {};
    for (const seg of doc.segments) bySegment[seg.name] = seg;
    const key = JSON.stringify([doc.segments.map(seg => seg.name), onCanvas, printing]);
    if (driftCells && driftCells.key === key && driftCells.row.parentNode === box) {
      driftCells.bySegment = bySegment;
      for (const seg of doc.segments) {
        const cell = driftCells.cells[seg.name];
        if (cell.select.value !== String(seg.degree)) cell.select.value = String(seg.degree);
        if (cell.plot) drawSegment(seg, cell, onCanvas);
      }
      return;
    }
    clear(box);
    const row = html("div", {class: "plot-row"}, null, box);
    const {W, H} = DRIFT_BOX;
    const cells = {};
    driftCells = {key: key, row: row, cells: cells, bySegment: bySegment};
    const lazy = doc.segments.length > LAZY_DRIFTS && !printing && "IntersectionObserver" in window ?
      new IntersectionObserver(entries => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          lazy.unobserve(e.target);
          const name = e.target.dataset.segment;
          drawSegment(driftCells.bySegment[name], cells[name], onCanvas);
        }
      }, {rootMargin: "300px"}) : null;
    if (driftObserver) driftObserver.disconnect();
    driftObserver = lazy;
    for (const seg of doc.segments) {
      const div = html("div", {class: "drift-cell"}, null, row);
      const pick = html("label", {class: "degree"}, "degree ", div);
      const sel = html("select", {"data-segment": seg.name, "aria-label": "drift degree of " + seg.name}, null, pick);
      for (const d of [0, 1, 2, 3]) html("option", {value: String(d)}, String(d), sel);
      sel.value = String(seg.degree);
      sel.addEventListener("change", () => segmentDegree(seg.name, Number(sel.value)));
      const wrap = html("div", {class: "plot-wrap drift-plot"}, null, div);
      wrap.style.width = W + "px";
      wrap.style.height = H + "px";
      cells[seg.name] = {select: sel, wrap: wrap, plot: null};
      if (lazy) { wrap.dataset.segment = seg.name; lazy.observe(wrap); } else drawSegment(seg, cells[seg.name], onCanvas);
    }
  }
  // Past LAZY_DRIFTS segments a drift plot is drawn when it comes near the
  // window (a print draws them all).
  const LAZY_DRIFTS = 12;
  let driftObserver = null;
  const DRIFT_BOX = {W: 300, H: 210, L: 50, R: 10, T: 30, B: 34};
  // [a, b] widened to whole steps of a hundredth of its power of ten: a change that moves the
  // values a little keeps the axis.
  function roundedOut(a, b) {
    const step = Math.pow(10, Math.floor(Math.log10(b - a)) - 2);
    return [Math.floor(a / step + 1e-9) * step, Math.ceil(b / step - 1e-9) * step];
  }
  // A segment's drift plot in its cell: the axes and title, kept while they are drawn from the
  // same values, then the curve and the marks.
  function drawSegment(seg, cell, onCanvas) {
    const {W, H, L, R, T, B} = DRIFT_BOX;
    let frame = null, xa = 0, xb = 1, va = 0, vb = 1;
    if (seg.curve.length) {
      const xs = seg.curve.map(c => c[0]).concat(seg.points.map(p => p[1]));
      const vs = seg.curve.map(c => c[1]).concat(seg.points.map(p => p[2]));
      xa = -largest(xs.map(v => -v), -Infinity); xb = largest(xs, xa + 1e-3);
      va = -largest(vs.map(v => -v), -Infinity); vb = largest(vs, -Infinity);
      const padv = Math.max(5, (vb - va) * 0.1);
      [va, vb] = roundedOut(va - padv, vb + padv);
    }
    const key = JSON.stringify([seg.name, seg.degree, seg.excluded, seg.meter, seg.curve.length > 0, xa, xb, va, vb,
                                originMs, meterColour(seg.meter)]);
    const X = t => L + (W - L - R) * (t - xa) / (xb - xa);
    const Y = v => T + (H - T - B) * (1 - (v - va) / (vb - va));
    if (cell.plot && cell.plot.key === key) frame = cell.plot;
    else {
      clear(cell.wrap);
      const s = svg("svg", {width: W, height: H, "data-segment": seg.name}, cell.wrap);
      frame = cell.plot = {key: key, s: s, curve: null, layer: null};
      // The title's click and tooltip read the segment shown.
      const title = text(s, 8, 16, seg.name + "  (degree " + seg.degree + ")", {class: "title clickable"});
      title.addEventListener("click", () => { const now = driftCells.bySegment[seg.name] || seg; toggle(now.rule, "segment " + now.name); });
      hover(title, () => {
        const now = driftCells.bySegment[seg.name] || seg;
        return tipRows(now.name, [["meter", now.meter], ["offset", fmt(now.offset, 4) + " mGal ± " + fmt(now.offset_sd_ugal, 1) + " µGal"],
          ...now.drift.map((d, j) => ["d" + (j + 1), d.toExponential(3) + " ± " + (now.drift_sd[j] || 0).toExponential(2) + " mGal/h" + (j ? "^" + (j + 1) : "")])],
          now.excluded ? "click: put the segment back" : "click: leave the whole segment out");
      });
      if (!seg.curve.length) {
        svg("rect", {x: 0, y: 22, width: W, height: H - 22, class: "band"}, s);
        text(s, W / 2, H / 2, seg.excluded ? "left out — click the title to put it back" : "not adjusted", {"text-anchor": "middle", class: "tick"});
        return;
      }
      const g = svg("g", {class: "axis"}, s);
      svg("line", {x1: L, y1: H - B, x2: W - R, y2: H - B}, g);
      svg("line", {x1: L, y1: T, x2: L, y2: H - B}, g);
      const every = xb - xa > 6 ? 2 : 1;
      for (const t of wholeHours(xa, xb, every)) {
        svg("line", {x1: X(t), y1: H - B, x2: X(t), y2: H - B + 4}, g);
        text(g, X(t), H - B + 15, clock(t), {"text-anchor": "middle", class: "tick"});
      }
      for (const v of niceTicks(va, vb, 4)) {
        svg("line", {x1: L - 4, y1: Y(v), x2: L, y2: Y(v)}, g);
        text(g, L - 6, Y(v) + 4, String(v), {"text-anchor": "end", class: "tick"});
      }
      text(s, 8, H - 4, "µGal", {class: "tick"});
      frame.curve = svg("polyline", {fill: "none", stroke: meterColour(seg.meter), "stroke-width": 2}, s);
    }
    if (!seg.curve.length) return;
    const colour = meterColour(seg.meter);
    frame.curve.setAttribute("points", seg.curve.map(c => X(c[0]) + "," + Y(c[1])).join(" "));
    // Filled: the reading is used (a hollow mark means left out, as in the residual plots).
    const marks = seg.points.map(([r, t, v]) => ({x: X(t), y: Y(v), r: 3.2, reading: r, colour: colour,
                                                    look: r.flagged ? "flagged" : "used"}));
    if (frame.layer) frame.layer.paint(marks);
    else frame.layer = drawMarks(frame.s, cell.wrap, marks, W, H, onCanvas);
  }

  // A segment's own degree; one equal to the survey's drift degree needs no entry.
  function segmentDegree(name, degree) {
    const list = doc.options.segment_degree.filter(e => e[0] !== name);
    if (degree !== doc.options.drift_degree) list.push([name, degree]);
    change({options: {segment_degree: list}}, "drift degree " + degree + " for " + name);
  }

  // --- sortable tables -----------------------------------------------------
  // Rows a table shows at once; the pager below it steps through the rest (a
  // print shows every row).
  const PAGE_ROWS = 400;
  let printing = false;
  function table(id, columns, rows, opts) {
    const t = document.getElementById(id);
    const st = sortState[id] || (sortState[id] = {key: null, dir: 1, page: 0});
    if (st.key) {
      const col = columns.find(c => c.key === st.key);
      const val = col.sort || (r => r[col.key]);
      rows = rows.slice().sort((a, b) => {
        const x = val(a), y = val(b);
        if (x === y) return 0;
        if (x === null || x === undefined) return 1;
        if (y === null || y === undefined) return -1;
        return (x < y ? -1 : 1) * st.dir;
      });
    }
    // The head is made anew (its clicks sort with these columns); the body may be kept, below.
    if (t.tHead) t.removeChild(t.tHead);
    const thead = html("thead", {}, null, null);
    t.insertBefore(thead, t.firstChild);
    const head = html("tr", {}, null, thead);
    for (const c of columns) {
      const th = html("th", {class: (c.num ? "" : "text") + (st.key === c.key ? (st.dir > 0 ? " sorted-asc" : " sorted-desc") : ""),
                             title: c.title || "sort by " + c.label, "data-key": c.key}, c.label, head);
      th.addEventListener("click", () => {
        if (st.key === c.key) st.dir = -st.dir; else { st.key = c.key; st.dir = c.desc ? -1 : 1; }
        st.page = 0;
        table(id, columns, opts.rows(), opts);
      });
    }
    const pages = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
    st.page = Math.min(st.page || 0, pages - 1);
    const shown = printing || pages === 1 ? rows : rows.slice(st.page * PAGE_ROWS, (st.page + 1) * PAGE_ROWS);
    if (opts.pager) pager(opts.pager, st, pages, rows.length, () => table(id, columns, opts.rows(), opts));
    const rowClass = r => (opts.rowClass ? opts.rowClass(r) : "") + (opts.onClick ? " clickable" : "");
    const cell = (c, r) => { const v = c.show ? c.show(r) : r[c.key]; return v === null || v === undefined ? "–" : String(v); };
    // The same rows in the same order as the table shows (a change that only re-adjusts): their
    // cells are written where they differ, and each row's click and tooltip take its new record.
    const ids = opts.rowId && !printing ? shown.map(opts.rowId).join("\n") : null;
    const kept = tableRows[id], keys = columns.map(c => c.key).join("\n");
    if (ids !== null && kept && kept.ids === ids && kept.columns === keys && kept.body.parentNode === t) {
      // The text of each cell as written is kept with the rows (reading it from the page costs more).
      shown.forEach((r, i) => {
        const tr = kept.body.rows[i], cls = rowClass(r), texts = kept.texts[i];
        tr.relgravRow = r;
        if (tr.className !== cls) tr.className = cls;
        columns.forEach((c, j) => {
          const v = c.edit ? c.shown(r) : cell(c, r);
          if (texts[j] === v) return;
          texts[j] = v;
          const td = tr.cells[j];
          // An edit field is made again only when what it would show changed.
          if (c.edit) { clear(td); c.edit(r, td); td.dataset.shown = v; } else td.textContent = v;
        });
      });
      return;
    }
    const texts = [];
    for (const b of [...t.tBodies]) t.removeChild(b);
    const body = html("tbody", {}, null, t);
    for (const r of shown) {
      const tr = html("tr", {class: rowClass(r)}, null, body), row = [];
      texts.push(row);
      tr.relgravRow = r;
      if (opts.rowId) tr.setAttribute("data-id", opts.rowId(r));
      for (const c of columns) {
        if (c.edit) {
          const td = html("td", {class: "edit " + (c.num ? "num" : "text")}, null, tr);
          c.edit(r, td);
          row.push(td.dataset.shown = c.shown(r));
          continue;
        }
        const v = cell(c, r);
        row.push(v);
        html("td", {class: (c.num ? "num " : "text ") + (c.cls || "")}, v, tr);
      }
      // A click in a field edits it; anywhere else on the row it is the row's click.
      if (opts.onClick) tr.addEventListener("click", ev => { if (!ev.target.closest("input, select")) opts.onClick(tr.relgravRow, ev); });
      if (opts.tip) hover(tr, () => opts.tip(tr.relgravRow));
    }
    tableRows[id] = ids === null ? null : {ids: ids, columns: keys, body: body, texts: texts};
  }
  // The rows each table shows: their ids, columns and body.
  const tableRows = {};
  function pager(id, st, pages, count, redraw) {
    const p = clear(document.getElementById(id));
    p.hidden = pages === 1;
    if (pages === 1) return;
    const step = (k, label) => {
      const b = html("button", {type: "button", "data-page": String(k)}, label, p);
      b.disabled = k < 0 || k >= pages || k === st.page;
      b.addEventListener("click", () => { st.page = k; redraw(); });
    };
    step(0, "first");
    step(st.page - 1, "previous");
    html("span", {}, "rows " + (st.page * PAGE_ROWS + 1) + "–" + Math.min(count, (st.page + 1) * PAGE_ROWS) + " of " + count, p);
    step(st.page + 1, "next");
    step(pages - 1, "last");
  }
  // The text of a number field: the value to `digits` decimals without trailing zeros.
  function fieldText(value, digits) { return value === null || value === undefined ? "" : String(Number(value.toFixed(digits))); }
  // A number field of a table cell: Enter applies it (so that a latitude and
  // its longitude go as one change, and leaving a field applies nothing).
  function numberField(td, value, label, digits, apply) {
    const f = html("input", {type: "text", inputmode: "decimal", "aria-label": label, size: digits + 6}, null, td);
    f.value = fieldText(value, digits);
    f.addEventListener("keydown", ev => { if (ev.key === "Enter") { ev.preventDefault(); apply(f.value.trim()); } });
    return f;
  }
  // A known value holds the station fixed at it; emptied, a fixed station goes back to its report (or none).
  function knownValue(st, typed) {
    const d = doc.datum.find(x => x.station === st.name);
    if (typed === "") {
      if (d && d.role === "fixed") change({datum: {station: st.name, role: d.report ? "absolute" : "unused"}}, st.name + " no longer fixed");
      return;
    }
    const g = Number(typed);
    if (!Number.isFinite(g)) { status(st.name + ": the known value is a number of mGal, not “" + typed + "”", "error"); return; }
    change({datum: {station: st.name, role: "fixed", gravity: g}}, st.name + " held at " + typed + " mGal");
  }
  function position(st, tr) {
    const [lat, lon] = [...tr.querySelectorAll("input[data-axis]")].map(f => f.value.trim());
    if ((lat === "") !== (lon === "")) { status(st.name + ": give both latitude and longitude, or neither", "error"); return; }
    const req = {station: st.name, lat: lat === "" ? null : Number(lat), lon: lon === "" ? null : Number(lon)};
    if (!Number.isFinite(req.lat === null ? 0 : req.lat) || !Number.isFinite(req.lon === null ? 0 : req.lon)) {
      status(st.name + ": latitude and longitude are numbers of degrees", "error"); return;
    }
    change({position: req}, st.name + (lat === "" ? " at the survey file's position" : " moved to " + lat + ", " + lon));
  }
  // The value a station is held at (fixed), or null.
  function knownOf(st) {
    const fixed = (doc.options.fix || []).find(f => f[0] === st.name);
    return fixed ? fixed[1] : null;
  }
  function renderTables() {
    const stationRows = () => doc.stations;
    table("station-table", [
      {key: "name", label: "station"},
      {key: "kind", label: "kind", show: r => r.kind},
      {key: "gravity", label: "gravity (mGal)", num: true, show: r => fmt(r.gravity, 4)},
      {key: "sd_ugal", label: "sd (µGal)", num: true, show: r => fmt(r.sd_ugal, 1)},
      {key: "absolute", label: "absolute (mGal)", num: true, show: r => r.absolute === null ? null : fmt(r.absolute, 4)},
      {key: "absolute_sd_ugal", label: "abs. sd (µGal)", num: true, show: r => r.absolute_sd_ugal === null ? null : fmt(r.absolute_sd_ugal, 1)},
      {key: "adjusted_minus_absolute_ugal", label: "adj − abs (µGal)", num: true, show: r => r.adjusted_minus_absolute_ugal === null ? null : signed(r.adjusted_minus_absolute_ugal, 1)},
      {key: "max_w", label: "largest |w|", num: true, desc: true, show: r => fmt(r.max_w, 2), cls: "w"},
      {key: "readings", label: "readings", num: true},
      {key: "known", label: "known (mGal)", num: true, title: "a value to hold the station at (fixed)",
       edit: (r, td) => numberField(td, knownOf(r), "known value of " + r.name, 6, v => knownValue(r, v)),
       shown: r => fieldText(knownOf(r), 6)},
      {key: "lat", label: "latitude (°)", num: true,
       edit: (r, td) => numberField(td, r.lat, "latitude of " + r.name, 6, () => position(r, td.parentNode)).dataset.axis = "lat",
       shown: r => fieldText(r.lat, 6)},
      {key: "lon", label: "longitude (°)", num: true,
       edit: (r, td) => numberField(td, r.lon, "longitude of " + r.name, 6, () => position(r, td.parentNode)).dataset.axis = "lon",
       shown: r => fieldText(r.lon, 6)},
    ], stationRows(), {rows: stationRows, rowId: r => r.name, pager: "station-pager",
      rowClass: r => (r.excluded ? "excluded" : "") + (r.max_w !== null && r.max_w > doc.tests.outlier.critical ? " flagged" : ""),
      onClick: r => toggle(r.rule, "station " + r.name), tip: stationTip});

    const changeRows = () => doc.changes;
    table("change-table", [
      {key: "station", label: "station"},
      {key: "baseline", label: "first adjustment (mGal)", num: true, show: r => fmt(r.baseline, 4)},
      {key: "gravity", label: "now (mGal)", num: true, show: r => fmt(r.gravity, 4)},
      {key: "change_ugal", label: "change (µGal)", num: true, desc: true, sort: r => r.change_ugal === null ? null : Math.abs(r.change_ugal), show: r => signed(r.change_ugal, 1)},
      {key: "sd_ugal", label: "sd now (µGal)", num: true, show: r => fmt(r.sd_ugal, 1)},
    ], changeRows(), {rows: changeRows, rowId: r => r.station, pager: "change-pager",
      rowClass: r => r.change_ugal !== null && r.sd_ugal && Math.abs(r.change_ugal) > r.sd_ugal ? "flagged" : ""});

    const only = document.getElementById("only-flagged").checked;
    const readingRows = () => doc.readings.filter(r => !only || r.flagged || r.excluded_by.length);
    table("reading-table", [
      {key: "t_hours", label: "time", show: timeText},
      {key: "station", label: "station"},
      {key: "meter", label: "meter"},
      {key: "reading", label: "reading (mGal)", num: true, show: r => fmt(r.reading, 4)},
      {key: "sd_ugal", label: "sd (µGal)", num: true, show: r => fmt(r.sd_ugal, 1)},
      {key: "residual_ugal", label: "residual (µGal)", num: true, show: r => signed(r.residual_ugal, 1)},
      {key: "redundancy", label: "redundancy", num: true, show: r => fmt(r.redundancy, 3)},
      {key: "w", label: "w", num: true, desc: true, sort: r => r.w === null ? null : Math.abs(r.w), show: r => fmt(r.w, 2), cls: "w"},
      {key: "estimated_error_ugal", label: "est. error (µGal)", num: true, show: r => signed(r.estimated_error_ugal, 1)},
      {key: "gravity_effect_ugal", label: "effect on g (µGal)", num: true, show: r => signed(r.gravity_effect_ugal, 1)},
      {key: "source", label: "source", show: r => r.rule || r.source},
    ], readingRows(), {rows: readingRows, rowId: r => r.id, pager: "reading-pager",
      rowClass: r => (r.flagged ? "flagged" : "") + (r.excluded_by.length ? " excluded" : ""),
      onClick: readingClick, tip: readingTip});
  }

  // --- the surveys of the input ---------------------------------------------
  function renderSurveys() {
    const surveys = doc.surveys || [];
    const pick = document.getElementById("survey-pick"), select = document.getElementById("survey-select");
    pick.hidden = surveys.length < 2;
    clear(select);
    for (const s of surveys) {
      const o = html("option", {value: s.name === null ? "" : s.name},
                     s.name + " (" + s.readings + " readings, " + (s.passed ? "passed" : "FAILED") + ")", select);
      if (s.name === doc.survey) o.selected = true;
    }
    const panel = document.getElementById("campaign-panel");
    panel.hidden = !doc.campaign;
    if (!doc.campaign) return;
    document.getElementById("campaign-split").textContent = "(surveys split " + doc.campaign.split + ")";
    const rows = () => doc.campaign.changes;
    table("campaign-table", [
      {key: "station", label: "station"},
      {key: "from", label: "from"},
      {key: "to", label: "to"},
      {key: "kind", label: "kind"},
      {key: "change_ugal", label: "change (µGal)", num: true, desc: true, sort: r => r.change_ugal === null ? null : Math.abs(r.change_ugal), show: r => signed(r.change_ugal, 1)},
      {key: "sd_ugal", label: "sd (µGal)", num: true, show: r => fmt(r.sd_ugal, 1)},
      {key: "basis", label: "basis"},
    ], rows(), {rows: rows, rowId: r => r.station + " " + r.from + " " + r.to, pager: "campaign-pager",
      rowClass: r => (r.change_ugal !== null && r.sd_ugal && Math.abs(r.change_ugal) > 2 * r.sd_ugal ? "flagged" : "") +
        (charted && charted.has(r.station) ? " charted" : ""),
      onClick: r => { chartStation(r.station); }});
    renderCampaignChart();
  }

  // --- gravity change over time, one line a station ------------------------
  // The stations drawn: at first those whose change is largest against its sd.
  let charted = null;
  const CHART_FIRST = 6;
  function firstRows() { return doc.campaign.changes.filter(r => r.kind === "against first" && r.change_ugal !== null); }
  function chartStation(name) {
    if (charted.has(name)) charted.delete(name); else charted.add(name);
    renderSurveys();
  }
  function renderCampaignChart() {
    const m = clear(document.getElementById("campaign-chart"));
    const rows = firstRows();
    if (charted === null) {
      const ranked = rows.slice().sort((a, b) => Math.abs(b.change_ugal) / (b.sd_ugal || 1) - Math.abs(a.change_ugal) / (a.sd_ugal || 1));
      charted = new Set();
      for (const r of ranked) { if (charted.size >= CHART_FIRST) break; charted.add(r.station); }
    }
    const start = {};
    for (const s of doc.surveys) start[s.name] = parseNaive(s.start);
    const W = Math.max(600, document.getElementById("campaign-chart-wrap").clientWidth || 900), H = 300, L = 60, R = 150, T = 16, B = 34;
    m.setAttribute("viewBox", `0 0 ${W} ${H}`);
    m.setAttribute("width", W);
    m.setAttribute("height", H);
    // Each station's series: 0 at the first survey that holds it, then each later survey's change against it.
    const series = [];
    for (const name of charted) {
      const own = rows.filter(r => r.station === name);
      if (!own.length || start[own[0].from] === null) continue;
      const pts = [[start[own[0].from], 0, 0]].concat(own.filter(r => start[r.to] !== null).map(r => [start[r.to], r.change_ugal, r.sd_ugal || 0]));
      series.push({name: name, pts: pts.sort((a, b) => a[0] - b[0])});
    }
    if (!series.length) { text(m, 20, 30, "No station drawn: click a row of the table below.", {class: "label"}); return; }
    const ts = series.flatMap(s => s.pts.map(p => p[0]));
    const vs = series.flatMap(s => s.pts.flatMap(p => [p[1] - p[2], p[1] + p[2]]));
    let ta = Math.min(...ts), tb = Math.max(...ts);
    if (tb - ta < 864e5) { ta -= 432e5; tb += 432e5; }
    const pad = (tb - ta) * 0.05;
    ta -= pad; tb += pad;
    let va = Math.min(0, ...vs), vb = Math.max(0, ...vs);
    const padv = Math.max(2, (vb - va) * 0.08);
    va -= padv; vb += padv;
    const X = t => L + (W - L - R) * (t - ta) / (tb - ta);
    const Y = v => T + (H - T - B) * (1 - (v - va) / (vb - va));
    const g = svg("g", {class: "axis"}, m);
    const grid = svg("g", {class: "grid"}, m);
    svg("line", {x1: L, y1: H - B, x2: W - R, y2: H - B}, g);
    svg("line", {x1: L, y1: T, x2: L, y2: H - B}, g);
    for (const v of niceTicks(va, vb, 6)) {
      svg("line", {x1: L, y1: Y(v), x2: W - R, y2: Y(v)}, grid);
      text(g, L - 6, Y(v) + 4, String(v), {"text-anchor": "end", class: "tick"});
    }
    svg("line", {x1: L, y1: Y(0), x2: W - R, y2: Y(0), stroke: "#7b8594"}, m);
    text(m, 8, 12, "µGal", {class: "tick"});
    for (const s of doc.surveys) {
      const t = start[s.name];
      if (t === null) continue;
      svg("line", {x1: X(t), y1: H - B, x2: X(t), y2: H - B + 4}, g);
      text(g, X(t), H - B + 15, new Date(t).toISOString().slice(0, 10), {"text-anchor": "middle", class: "tick"});
    }
    // Names at the line ends, moved apart where they would cover each other.
    const ends = series.map((s, k) => ({k: k, y: Y(s.pts[s.pts.length - 1][1]) + 4})).sort((a, b) => a.y - b.y);
    for (let i = 1; i < ends.length; i++) ends[i].y = Math.max(ends[i].y, ends[i - 1].y + 12);
    const labelY = {};
    for (const e of ends) labelY[e.k] = e.y;
    series.forEach((s, k) => {
      const colour = METER_COLOURS[k % METER_COLOURS.length];
      const line = svg("g", {class: "change-series clickable", "data-station": s.name}, m);
      svg("polyline", {points: s.pts.map(p => X(p[0]) + "," + Y(p[1])).join(" "), fill: "none", stroke: colour, "stroke-width": 2}, line);
      for (const [t, v, sd] of s.pts) {
        if (sd > 0) svg("line", {x1: X(t), y1: Y(v - sd), x2: X(t), y2: Y(v + sd), stroke: colour, "stroke-width": 1.5}, line);
        svg("circle", {cx: X(t), cy: Y(v), r: 3.5, fill: colour, stroke: "#fff", "stroke-width": 1}, line);
      }
      text(line, W - R + 8, labelY[k], s.name, {class: "label", fill: colour});
      line.addEventListener("click", () => chartStation(s.name));
      hover(line, () => tipRows("station " + s.name, s.pts.map(p => [new Date(p[0]).toISOString().slice(0, 10),
        signed(p[1], 1) + " ± " + fmt(p[2], 1) + " µGal"]), "click: take the station off the chart"));
    });
  }

  // --- the document's readings, one object a reading ------------------------
  // The server sends the readings as columns (names as indexes, the source as
  // its file and lines, no time text); the page draws from one object a
  // reading, made here once per document.  Each segment's drift points are
  // its readings in use, reduced by the adjusted station gravity: drift − residual
  // ([reading, hours, µGal], the reading itself so that no look-up by id is needed).
  // The clock time of each reading, kept while the origin and the hours are those of the last
  // document (a change that only re-adjusts moves no reading in time).
  let clockTimes = {origin: null, hours: [], text: []};
  function readingTimes(origin, hours) {
    const k = clockTimes;
    if (k.origin === origin && k.hours.length === hours.length && hours.every((h, i) => h === k.hours[i])) return k.text;
    const text = hours.map(t => origin === null || t === null ? null : new Date(Math.round(origin + t * 3600e3)).toISOString().slice(0, 19));
    clockTimes = {origin: origin, hours: hours, text: text};
    return text;
  }
  // Each reading's source ("file:lines"), its rule and its occupation's rule,
  // kept while the files and lines are those of the last document (a change
  // that only re-adjusts moves no reading to another line).
  let readingSources = {files: null, rule_files: null, file: [], lines: [], occupation: [], source: [], rule: [], occ: []};
  function sameList(a, b) { return a === b || a.length === b.length && a.every((v, i) => v === b[i]); }
  function readingNames(c) {
    const k = readingSources;
    if (k.files !== null && sameList(k.files, c.files) && sameList(k.rule_files, c.rule_files) && sameList(k.file, c.file) &&
        sameList(k.lines, c.lines) && sameList(k.occupation, c.occupation)) return k;
    const n = c.count, source = new Array(n), rule = new Array(n), occ = new Array(n);
    for (let i = 0; i < n; i++) {
      const f = c.file[i], lines = c.lines[i];
      source[i] = f < 0 ? lines : c.files[f] + ":" + lines;
      rule[i] = f < 0 ? null : c.rule_files[f] + ":" + lines;
      occ[i] = f < 0 ? null : c.rule_files[f] + ":" + (c.occupation[i] || lines);
    }
    readingSources = {files: c.files, rule_files: c.rule_files, file: c.file, lines: c.lines, occupation: c.occupation,
                      source: source, rule: rule, occ: occ};
    return readingSources;
  }
  // One object a reading, the same from one document to the next: each field is read from the
  // columns of the document shown when it is asked for.  A change then makes no hundred thousand
  // objects of two dozen fields (nor the garbage of the last ones), and a handler that holds a
  // reading sees the reading as the page now shows it.
  function Reading(i) { this.index = i; }
  Reading.prototype.kind = "reading";
  (function () {
    const fields = {
      id: function () { return readingSources.source[this.index]; },
      source: function () { return readingSources.source[this.index]; },
      rule: function () { return readingSources.rule[this.index]; },
      occupation_rule: function () { return readingSources.occ[this.index]; },
      time: function () { return clockTimes.text[this.index]; },
      flagged: function () { return columns.flagged[this.index] === 1; },
    };
    for (const [name, table] of [["station", "stations"], ["meter", "meters"], ["segment", "segments"], ["verdict", "verdicts"]]) {
      fields[name] = function () { return columns[table][columns[name][this.index]]; };
    }
    for (const name of ["t_hours", "reading", "sd_ugal", "samples", "excluded_by", "residual_ugal", "predicted_ugal",
                        "redundancy", "w", "estimated_error_ugal", "gravity_effect_ugal", "drift_ugal"]) {
      fields[name] = function () { return columns[name][this.index]; };
    }
    for (const name in fields) Object.defineProperty(Reading.prototype, name, {get: fields[name], enumerable: true});
  })();
  const readingObjects = [];
  // The page's view of a document: the readings as rows, each segment with its drift points.
  // The document itself is left as it is (the next change's difference applies to it).
  function expand(sentDoc) {
    const d = Object.assign({}, sentDoc);
    const c = columns = d.readings, origin = parseNaive(d.origin);
    readingTimes(origin, c.t_hours);
    readingNames(c);
    while (readingObjects.length < c.count) readingObjects.push(new Reading(readingObjects.length));
    const rows = readingObjects.slice(0, c.count);
    // A segment's points are made when its plot is drawn (most plots of a large survey are
    // drawn only when scrolled to); their count is the readings in use of the segments adjusted.
    const own = segmentReadings(c), res = c.residual_ugal, drift = c.drift_ugal, hours = c.t_hours;
    const adjusted = new Set(d.segments.filter(s => s.curve.length).map(s => s.name));
    let used = 0;
    for (let i = 0; i < c.count; i++) if (res[i] !== null && adjusted.has(c.segments[c.segment[i]])) used++;
    d.driftPoints = used;
    d.segments = d.segments.map(s => {
      let points = null;
      return Object.defineProperty(Object.assign({}, s), "points", {enumerable: true, get() {
        if (points === null) {
          points = [];
          if (s.curve.length) {
            for (const i of own[s.name] || []) if (res[i] !== null) points.push([rows[i], hours[i], drift[i] - res[i]]);
          }
        }
        return points;
      }});
    });
    d.readings = rows.concat(d.datum_readings);
    return d;
  }
  // The readings of each segment by name, in the survey's order, as indexes into the columns:
  // kept while the segment columns are those of the last document.
  let segmentOrder = {segment: null, segments: null, readings: null};
  function segmentReadings(c) {
    if (segmentOrder.segment !== c.segment || segmentOrder.segments !== c.segments) {
      const readings = {};
      for (let i = 0; i < c.count; i++) {
        const name = c.segments[c.segment[i]];
        (readings[name] || (readings[name] = [])).push(i);
      }
      segmentOrder = {segment: c.segment, segments: c.segments, readings: readings};
    }
    return segmentOrder.readings;
  }

  // --- the whole page ------------------------------------------------------
  // The sizes the map and the residual plots are drawn for.  A redraw of the
  // whole page reads them before it changes anything: a size read after a
  // change makes the browser lay the page out there and then, once per read.
  let sizes = null;
  function measureSizes() {
    const m = document.getElementById("map");
    return {mapW: m.clientWidth, mapH: m.clientHeight, residuals: document.getElementById("residuals").clientWidth};
  }
  function drawSize() { return sizes || measureSizes(); }
  let drawnSizes = null;
  function render(d) {
    sizes = measureSizes();
    try { renderAll(d); } finally { drawnSizes = sizes; sizes = null; }
  }
  // The milliseconds of each part of the last drawing, for the benches.
  const drawTimes = {};
  window.relgravDrawTimes = () => drawTimes;
  function renderAll(d) {
    let t = performance.now();
    const lap = name => { const now = performance.now(); drawTimes[name] = now - t; t = now; };
    doc = expand(d);
    lap("expand");
    originMs = parseNaive(doc.origin);
    document.getElementById("survey-title").textContent = doc.title;
    document.title = "relgrav review – " + doc.title;
    renderVerdicts();
    renderControls();
    lap("verdicts");
    renderMap();
    lap("map");
    renderResiduals();
    lap("residuals");
    renderDrifts();
    lap("drifts");
    renderTables();
    lap("tables");
    renderSurveys();
    staleCrossval();
    hideTip();
    lap("rest");
    version += 1;
    document.body.dataset.version = String(version);
  }

  // The leave-outs of every datum station: computed by the server on request only.
  function staleCrossval() {
    // A change of the rules or options makes an earlier sweep stale: it is made again on request.
    const key = stateKey(), shown = document.getElementById("crossval-table").dataset.state;
    if (shown !== undefined && shown !== key) {
      clear(document.getElementById("crossval-table"));
      clear(document.getElementById("crossval-pager")).hidden = true;
      delete document.getElementById("crossval-table").dataset.state;
      document.getElementById("crossval-summary").textContent = "The rules or options have changed: leave the stations out again.";
    }
  }
  function renderCrossval(cv) {
    document.getElementById("crossval-table").dataset.state = stateKey();
    const rows = () => cv.rows;
    const campaign = cv.rows.some(r => r.survey);
    table("crossval-table", (campaign ? [{key: "survey", label: "survey"}] : []).concat([
      {key: "station", label: "station"},
      {key: "difference", label: "adjusted − absolute (µGal)", num: true, show: r => r.difference === null ? null : signed(r.difference, 1)},
      {key: "adjusted_sd", label: "sd adjusted (µGal)", num: true, show: r => r.adjusted_sd === null ? null : fmt(r.adjusted_sd, 1)},
      {key: "absolute_sd", label: "sd absolute (µGal)", num: true, show: r => r.absolute_sd === null ? null : fmt(r.absolute_sd, 1)},
      {key: "normalised", label: "normalised", num: true, show: r => r.normalised === null ? null : signed(r.normalised, 2)},
      {key: "verdict", label: "verdict", show: r => r.note ? r.verdict + ": " + r.note : r.verdict}]),
      rows(), {rows: rows, pager: "crossval-pager", rowClass: r => r.verdict === "flagged" ? "flagged" : ""});
    const c = cv.chi_square;
    document.getElementById("crossval-summary").textContent = cv.notes.concat([
      "critical value " + fmt(cv.critical, 2),
      c ? "rms " + fmt(cv.rms, 2) + ", chi-square " + fmt(c.value, 2) + " with " + c.dof + " degrees of freedom (bounds " +
          fmt(c.low, 2) + " .. " + fmt(c.high, 2) + ")" : "no station could be left out",
      cv.passed ? "no station flagged" : "a station is flagged"]).join("; ");
  }
  function wire() {
    document.getElementById("crossval-run").addEventListener("click", async () => {
      if (busy) return;
      busy = true;
      status("Leaving out each datum station…", "busy");
      const t0 = performance.now();
      try {
        renderCrossval(await api("/api/crossval", {}));
        status("Datum stations left out in turn in " + Math.round(performance.now() - t0) + " ms");
      } catch (e) { status(e.message, "error"); } finally { busy = false; }
    });
    document.getElementById("apply-options").addEventListener("click", () => {
      const value = id => document.getElementById(id).value;
      const offset = value("opt-utc_offset").trim();
      const boxes = [...document.querySelectorAll("#opt-scale input")];
      const ticked = boxes.filter(b => b.checked).map(b => b.dataset.meter);
      const o = {drift_degree: Number(value("opt-drift_degree")), sd_floor: Number(value("opt-sd_floor")),
                 test: value("opt-test"), tide: value("opt-tide"), utc_offset: offset === "" ? null : Number(offset),
                 segment_gap: Number(value("opt-segment_gap")),
                 scale: !ticked.length ? null : ticked.length === boxes.length ? [] : ticked};
      change({options: o}, "options: drift degree " + o.drift_degree + ", sd floor " + o.sd_floor + " µGal, " + o.test +
             " test, tide " + o.tide + ", segment gap " + o.segment_gap + " h, scale of " +
             (o.scale === null ? "no meter" : o.scale.length ? o.scale.join(", ") : "every meter"));
    });
    document.getElementById("undo").addEventListener("click", () => {
      const last = changes.done[changes.done.length - 1];
      if (last) change({undo: true}, "undo " + last.what, "undo");
    });
    document.getElementById("redo").addEventListener("click", () => {
      const next = changes.undone[changes.undone.length - 1];
      if (next) change(next.request, "redo " + next.what, "redo");
    });
    document.getElementById("survey-select").addEventListener("change", ev =>
      change({survey: ev.target.value}, "survey " + ev.target.value, "view"));
    document.getElementById("only-flagged").addEventListener("change", renderTables);
    document.getElementById("save").addEventListener("click", async () => {
      try {
        const key = stateKey();
        const r = await api("/api/save", {});
        changes.saved = key;
        keepChanges();
        status("Saved " + r.saved.exclusions + " and " + r.saved.options + "; to replay: " + r.saved.command);
        document.body.dataset.saved = r.saved.exclusions;
      } catch (e) { status(e.message, "error"); }
    });
    document.getElementById("export").addEventListener("click", async () => {
      status("Exporting…", "busy");
      try {
        const r = await api("/api/export", {});
        status("Exported " + r.exported.join(", "));
      } catch (e) { status(e.message, "error"); }
    });
    document.getElementById("quit").addEventListener("click", async () => {
      if (unsaved() && !confirm("The rules or options have changed since they were last saved. Quit without saving them?")) return;
      try { await api("/api/quit", {}); } catch (e) { /* the server may close first */ }
      status("The review server has stopped; this tab can be closed.");
      for (const b of document.querySelectorAll("button, select, input")) b.disabled = true;
      changes.saved = null;
    });
    addEventListener("beforeunload", ev => { if (unsaved()) ev.preventDefault(); });
    // A print lays the page out for the paper: draw the map and the residual plots for its width.
    const redraw = on => { printing = on; if (doc) { renderMap(); renderResiduals(); renderDrifts(); renderTables(); } };
    addEventListener("beforeprint", () => redraw(true));
    addEventListener("afterprint", () => redraw(false));
    // Only a change of width changes the drawings.
    let resizeTimer = null, drawnWidth = innerWidth;
    addEventListener("resize", () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        if (doc && innerWidth !== drawnWidth) { drawnWidth = innerWidth; renderMap(); renderResiduals(); }
      }, 150);
    });
  }

  async function start() {
    wire();
    try {
      render(await api("/api/document"));
      // The first drawing sizes the map and the plots before the page below them is filled,
      // which may change their width: they are drawn again for the width they have now.
      const now = measureSizes();
      if (JSON.stringify(now) !== JSON.stringify(drawnSizes)) {
        sizes = now;
        try { renderMap(); renderResiduals(); } finally { drawnSizes = now; sizes = null; }
      }
      if (changes.saved === null) { changes.saved = stateKey(); keepChanges(); renderControls(); }
      status("Ready. " + doc.readings.length + " readings.");
    } catch (e) {
      status("Cannot load the survey: " + e.message +
             (token ? "" : ". Open the page by the address that relgrav review printed."), "error");
    }
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
