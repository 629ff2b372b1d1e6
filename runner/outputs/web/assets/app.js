// vedahost's pages: each fills its tables from the JSON API and polls it once
// per round of the unit. Every text is set with textContent, never as HTML.
"use strict";

const page = document.body.dataset.page;
const unitId = document.body.dataset.unit;
const unitLabel = document.body.dataset.label;

async function getJson(url) {
  const response = await fetch(url, { cache: "no-store" });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function valueText(value, decimals) {
  if (typeof value === "number") return value.toFixed(decimals);
  if (typeof value === "string") return value;
  if (typeof value === "boolean") return value ? "true" : "false";
  return "-";
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

// A time as people read it everywhere vedahost writes one: ISO 8601 date and
// 24-hour local time, "2026-12-21 14:51:10" (`clock` alone: "14:51:10").
function timeText(seconds, clock) {
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  const time = two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  if (clock) return time;
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + time;
}

// "12 s", "4 min", "2 h 5 min", "3 d 4 h": how old a value is.
function ageText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min";
  if (s < 172800) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
}

// The link's state in words, without the error text (shown on its own).
function stateText(unit) {
  let text = unit.state;
  if (unit.state === "failing") text = "failing since " + timeText(unit.failing_since);
  else if (unit.overdue) text = "rounds overdue";
  if (unit.communication_alarm) text += " (communication alarm)";
  return text;
}

function linkText(unit) {
  let text = stateText(unit);
  // A function, not a replacement text: the error's own "$&" or "$'" stay as they are.
  if (unit.state === "failing" && unit.last_error) {
    text = text.replace(/^failing since \S+ \S+/, (since) => since + ": " + unit.last_error);
  }
  return text;
}

function staleText(unit) {
  return unit.stale ? "stale, " + ageText(unit.age_seconds) + " old" : "";
}

// The banner that says the page has lost the runner; null clears it.
function showConnection(error) {
  const banner = document.getElementById("connection");
  if (!banner) return;
  if (error) {
    if (banner.hidden) banner.dataset.since = timeText(Date.now() / 1000);
    banner.textContent = "Lost vedahost since " + banner.dataset.since + " (" + error.message +
      "); the values below are not current. Retrying…";
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

// Polls `step` once per `seconds` (at least half a second) for ever.
function every(seconds, step) {
  const wait = Math.min(Math.max(seconds, 0.5), 10) * 1000;
  const run = async () => {
    try {
      await step();
      showConnection(null);
    } catch (e) {
      showConnection(e);
    }
    setTimeout(run, wait);
  };
  run();
}

async function unitInterval() {
  if (!unitId) return 1;
  const unit = await getJson("/api/units/" + unitId);
  return unit.interval || 1;
}

function showUnitStatus(unit) {
  const status = document.getElementById("unit-status");
  if (!status) return;
  const stale = staleText(unit);
  status.textContent = unit.link + ", Modbus unit " + unit.unit + ": " + linkText(unit) +
    ", last round " + unit.completed_at_text + (stale ? " (values " + stale + ")" : "") +
    ", " + unit.active_alarms + " active alarms";
  status.classList.toggle("stale", unit.stale);
}

async function overview() {
  const rows = new Map();
  document.querySelectorAll("#units tbody tr").forEach((tr) => rows.set(tr.dataset.unit, tr));
  const units = await getJson("/api/units");
  const interval = Math.min(...units.map((u) => u.interval || 1));
  every(interval, async () => {
    const all = await getJson("/api/units");
    let failing = 0, alarms = 0;
    for (const unit of all) {
      const bad = unit.state === "failing" || unit.communication_alarm || unit.overdue;
      if (bad) failing++;
      alarms += unit.active_alarms;
      const tr = rows.get(String(unit.data_id));
      if (!tr) continue;
      tr.querySelector(".link .state").textContent = stateText(unit);
      const details = tr.querySelector(".link details");
      details.hidden = !(unit.state === "failing" && unit.last_error);
      details.querySelector(".error-text").textContent = unit.last_error;
      tr.classList.toggle("failing", bad);
      tr.querySelector(".time .when").textContent = unit.completed_at_text;
      tr.querySelector(".time .age").textContent = staleText(unit);
      const link = tr.querySelector(".alarms a");
      link.textContent = unit.active_alarms + " active";
      link.classList.toggle("has-alarms", unit.active_alarms > 0);
      tr.querySelectorAll("td.key").forEach((td) => {
        td.querySelector(".v").textContent = valueText(unit.key_signals[td.dataset.key],
          Number(td.dataset.decimals));
        td.classList.toggle("stale", unit.stale);
        td.title = unit.stale ? staleText(unit) : "";
      });
    }
    document.getElementById("summary").textContent = all.length + " units: " +
      (all.length - failing) + " polling, " + failing + " not polling, " + alarms + " active alarms";
  });
}

// A small line of the last hour of each numeric signal of the unit page, in
// its row; broken where the history has a hole.
async function drawSparklines() {
  const cells = new Map();
  document.querySelectorAll("td[data-trend]").forEach((td) => cells.set(td.parentNode.dataset.key, td));
  if (cells.size === 0) return;
  const query = new URLSearchParams({ range: "hour", points: "60" });
  cells.forEach((_, key) => query.append("signal", key));
  const body = await getJson("/api/units/" + unitId + "/history?" + query);
  const ns = "http://www.w3.org/2000/svg";
  for (const s of body.series) {
    const td = cells.get(s.signal);
    if (!td || s.points.length < 2) continue;
    const values = s.points.map((p) => p[1]);
    const low = Math.min(...values), high = Math.max(...values);
    // From the oldest record shown, so a short history fills the cell too.
    const start = s.points[0][0];
    const x = (t) => ((t - start) / Math.max(body.to - start, 1) * 60).toFixed(1);
    const y = (v) => (high === low ? 8 : 15 - (v - low) / (high - low) * 14).toFixed(1);
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 60 16");
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", "last hour from " + low + " to " + high);
    let line = [];
    const flush = () => {
      if (line.length < 2) return;
      const polyline = document.createElementNS(ns, "polyline");
      polyline.setAttribute("points", line.join(" "));
      svg.appendChild(polyline);
    };
    for (const p of withGaps(s.points, body.step || 1)) {
      if (p.y === null) { flush(); line = []; continue; }
      line.push(x(p.x) + "," + y(p.y));
    }
    flush();
    td.replaceChildren(svg);
  }
}

async function unitPage() {
  const sparklines = async () => {
    try { await drawSparklines(); } catch (e) { /* no history in this run: no small trends */ }
  };
  sparklines();
  setInterval(sparklines, 60000);
  const rows = [];
  document.querySelectorAll("tr[data-key]").forEach((tr) => rows.push({
    tr, key: tr.dataset.key, decimals: Number(tr.dataset.decimals),
    alarm: tr.classList.contains("alarm"), td: tr.querySelector("td.value"),
  }));
  let sequence = -1;
  let lastDocument = null;
  const list = document.getElementById("unit-alarms");
  every(await unitInterval(), async () => {
    const unit = await getJson("/api/units/" + unitId);
    showUnitStatus(unit);
    document.querySelectorAll("td.value").forEach((td) => td.classList.toggle("stale", unit.stale));
    const alarms = await getJson("/api/alarms?last=1&unit=" + unitId);
    const body = await getJson("/api/units/" + unitId + "/document?after=" + Math.max(sequence, 0));
    if (body.document) lastDocument = body.document;
    const items = alarms.active.map((a) => {
      const li = document.createElement("li");
      const name = document.createElement("strong");
      name.textContent = "Alarm: " + a.name;
      li.appendChild(name);
      // A bit alarm's value text is its signal's in the document.
      const value = a.value || (lastDocument ? valueText(lastDocument[a.name], 0) : "");
      const parts = ["since " + a.at_text];
      if (value && value !== "-") parts.push("value " + value);
      if (a.message) parts.push(a.message);
      const rest = document.createElement("span");
      rest.textContent = " — " + parts.join(", ");
      li.appendChild(rest);
      return li;
    });
    if (items.length === 0) {
      const li = document.createElement("li");
      li.className = "none";
      li.textContent = "No active alarm.";
      items.push(li);
    }
    list.replaceChildren(...items);
    if (body.sequence === sequence || !body.document) return;
    sequence = body.sequence;
    for (const row of rows) {
      const value = body.document[row.key];
      row.td.textContent = valueText(value, row.decimals);
      if (row.alarm) row.tr.classList.toggle("active", (body.alarm_members_active || {})[row.key] === true);
    }
  });
}

function fillTable(id, items, columns, rowClass) {
  const table = document.getElementById(id);
  const labels = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
  const tbody = table.querySelector("tbody");
  tbody.replaceChildren();
  for (const item of items) {
    const tr = document.createElement("tr");
    if (rowClass) tr.className = rowClass(item);
    columns.forEach((column, i) => {
      const content = column(item);
      const td = cell(tr, typeof content === "string" ? content : "");
      td.dataset.label = labels[i];
      if (content instanceof Node) td.appendChild(content);
    });
    tbody.appendChild(tr);
  }
  if (items.length === 0) {
    const tr = document.createElement("tr");
    const td = cell(tr, "none");
    td.colSpan = labels.length;
    tbody.appendChild(tr);
  }
}

// A long text folded into a detail; a short one as it is.
function folded(text) {
  if (!text || text.length <= 60) return text || "";
  const details = document.createElement("details");
  const summary = document.createElement("summary");
  summary.textContent = text.slice(0, 50) + "…";
  details.appendChild(summary);
  details.appendChild(document.createTextNode(text));
  return details;
}

async function alarmsPage() {
  const unitSelect = document.getElementById("filter-unit");
  const showSelect = document.getElementById("filter-show");
  const params = new URLSearchParams(location.search);
  if (params.get("unit")) unitSelect.value = params.get("unit");
  if (params.get("show")) showSelect.value = params.get("show");
  let refresh = () => {};
  const changed = () => {
    const query = new URLSearchParams();
    if (unitSelect.value) query.set("unit", unitSelect.value);
    if (showSelect.value !== "all") query.set("show", showSelect.value);
    history.replaceState(null, "", "/alarms" + (query.toString() ? "?" + query : ""));
    refresh();
  };
  unitSelect.addEventListener("change", changed);
  showSelect.addEventListener("change", changed);
  refresh = async () => {
    const query = unitSelect.value ? "?unit=" + unitSelect.value : "";
    const body = await getJson("/api/alarms" + query);
    const show = showSelect.value;
    document.getElementById("active-section").hidden = show === "recent";
    document.getElementById("links-section").hidden = show === "recent";
    document.getElementById("recent-section").hidden = show === "active";
    fillTable("active", body.active, [
      (a) => a.unit_label, (a) => "Alarm: " + a.name, (a) => a.alarm_id, (a) => a.at_text,
      (a) => a.value, (a) => folded(a.message),
    ], () => "active-alarm");
    fillTable("links", body.links, [
      (u) => u.label, (u) => stateText(u) + (u.stale ? ", values " + staleText(u) : ""),
      (u) => (u.state === "failing" ? timeText(u.failing_since) : ""),
      (u) => folded(u.last_error),
    ], (u) => (u.communication_alarm || u.state === "failing" ? "failing" : ""));
    fillTable("recent", body.recent, [
      (a) => a.at_text, (a) => a.unit_label, (a) => (a.active ? "raised" : "cleared"),
      (a) => a.name, (a) => a.alarm_id, (a) => a.value, (a) => folded(a.message),
    ]);
  };
  every(1, () => refresh());
}

const colours = ["#d93025", "#1a73e8", "#e37400", "#188038", "#9334e6", "#007b83"];
let chart = null;

let shown = null;

// The points of one series for the chart: a null point wherever two records
// lie more than two steps apart, so the line breaks instead of spanning a
// time when nothing was polled.
function withGaps(points, step) {
  const out = [];
  for (let i = 0; i < points.length; i++) {
    if (i > 0 && points[i][0] - points[i - 1][0] > 2 * step) {
      out.push({ x: (points[i][0] + points[i - 1][0]) / 2, y: null });
    }
    out.push({ x: points[i][0], y: points[i][1] });
  }
  return out;
}

function chosenSignals() {
  return [...document.querySelectorAll("#signals input:checked")].map((i) => i.value);
}

async function drawTrend() {
  const range = document.getElementById("range").value;
  const query = new URLSearchParams({ range });
  chosenSignals().forEach((s) => query.append("signal", s));
  const status = document.getElementById("trend-status");
  let body;
  try {
    body = await getJson("/api/units/" + unitId + "/history?" + query);
    showConnection(null);
  } catch (e) {
    status.textContent = "no trend: " + e.message;
    if (e instanceof TypeError) showConnection(e);
    return;
  }
  shown = body;
  status.textContent = body.records + " stored records shown, " +
    timeText(body.from) + " to " + timeText(body.to);
  // One axis per unit of measure.
  const units = [...new Set(body.series.map((s) => s.unit))];
  // The axis starts at the oldest record shown, so a short history stays readable.
  const long = range !== "hour";
  const scales = { x: { type: "linear", max: body.to,
    ticks: { callback: (t) => timeText(t, !long) } } };
  units.forEach((u, i) => {
    scales["y" + i] = { type: "linear", position: i % 2 ? "right" : "left",
      title: { display: true, text: u || "value" }, grid: { drawOnChartArea: i === 0 } };
  });
  const step = body.step || 1;
  const datasets = body.series.map((s, i) => ({
    label: s.signal + (s.unit ? " (" + s.unit + ")" : ""),
    data: withGaps(s.points, step),
    yAxisID: "y" + units.indexOf(s.unit),
    borderColor: colours[i % colours.length],
    backgroundColor: colours[i % colours.length],
    borderDash: i < colours.length ? [] : [6, 3],
    pointRadius: 0, borderWidth: 2, spanGaps: false,
  }));
  if (chart) chart.destroy();
  chart = new Chart(document.getElementById("trend"), {
    type: "line", data: { datasets },
    options: { animation: false, maintainAspectRatio: false, parsing: false, scales,
      plugins: { tooltip: { callbacks: {
        title: (items) => timeText(items[0].parsed.x) } } } },
  });
}

// The shown range as CSV: one row per stored time, one column per signal.
function csvOfShown() {
  const quote = (t) => '"' + String(t).replace(/"/g, '""') + '"';
  const times = new Map();
  shown.series.forEach((s, i) => s.points.forEach(([t, v]) => {
    if (!times.has(t)) times.set(t, []);
    times.get(t)[i] = v;
  }));
  const lines = [["time", ...shown.series.map((s) => s.signal + (s.unit ? " (" + s.unit + ")" : ""))]
    .map(quote).join(",")];
  [...times.keys()].sort((a, b) => a - b).forEach((t) => {
    const values = times.get(t);
    lines.push([quote(timeText(t)), ...shown.series.map((_, i) =>
      (values[i] === undefined ? "" : String(values[i])))].join(","));
  });
  return lines.join("\r\n") + "\r\n";
}

async function trendsPage() {
  document.getElementById("trend-form").addEventListener("submit", (e) => {
    e.preventDefault();
    drawTrend();
  });
  document.getElementById("signals").addEventListener("change", () => drawTrend());
  document.getElementById("signal-search").addEventListener("input", (e) => {
    const words = e.target.value.trim().toLowerCase();
    document.querySelectorAll("#signals label").forEach((label) => {
      label.hidden = words !== "" && !label.textContent.toLowerCase().includes(words) &&
        !label.querySelector("input").checked;
    });
  });
  document.getElementById("csv").addEventListener("click", () => {
    if (!shown) return;
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([csvOfShown()], { type: "text/csv" }));
    link.download = "unit-" + unitId + "-" + shown.range + "-" +
      timeText(shown.to).replace(/[ :]/g, "-") + ".csv";
    document.body.appendChild(link);
    link.click();
    link.remove();
  });
  await drawTrend();
  const interval = await unitInterval();
  setInterval(drawTrend, Math.max(interval, 5) * 1000);
}

async function send(form, action, value, description, question) {
  const result = form.querySelector(".result");
  if (!window.confirm(question)) return;
  result.className = "result";
  result.textContent = description + ": sent, waiting for the unit…";
  const body_ = new URLSearchParams({ action, token: document.getElementById("token").value });
  if (value !== undefined) body_.append("value", value);
  let body;
  try {
    const response = await fetch("/api/units/" + unitId + "/control", { method: "POST", body: body_ });
    body = await response.json();
  } catch (e) {
    body = { error: e.message };
  }
  if (body.error) {
    result.className = "result refused";
    result.textContent = description + ": refused: " + body.error;
  } else if (body.acknowledged) {
    result.className = "result ok";
    result.textContent = description + ": acknowledged by the unit (result " + body.result +
      ", status " + body.status + ")";
  } else {
    result.className = "result refused";
    result.textContent = description + ": not acknowledged (status " + body.status + ")" +
      (body.reason ? ": " + body.reason : "");
  }
}

async function controlsPage() {
  document.querySelectorAll("form.control").forEach((form) => {
    const result = form.querySelector(".result");
    // A new value makes the last outcome old news.
    form.addEventListener("input", () => {
      result.className = "result";
      result.textContent = "";
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (form.dataset.action === "onoff") {
        const action = e.submitter ? e.submitter.value : "on";
        const what = action === "on" ? "Unit on" : "Unit off";
        send(form, action, undefined, what, "Turn " + unitLabel + " " + action + "?");
        return;
      }
      const text = form.elements.value.value.trim();
      const value = Number(text);
      const min = Number(form.dataset.min), max = Number(form.dataset.max);
      if (text === "" || !Number.isFinite(value) || value < min || value > max ||
          Math.abs(value * 10 - Math.round(value * 10)) > 1e-6) {
        result.className = "result refused";
        result.textContent = form.dataset.title + ": " + (text || "nothing") + " is not in " +
          min.toFixed(1) + " to " + max.toFixed(1) + " " + form.dataset.unit + " with at most one decimal";
        return;
      }
      const shownValue = value.toFixed(1) + " " + form.dataset.unit;
      send(form, form.dataset.action, text, form.dataset.title + " " + shownValue,
        "Set the " + form.dataset.title.toLowerCase() + " of " + unitLabel + " to " + shownValue + "?");
    });
  });
  const current = document.querySelectorAll(".current");
  let sequence = 0;
  every(await unitInterval(), async () => {
    showUnitStatus(await getJson("/api/units/" + unitId));
    const body = await getJson("/api/units/" + unitId + "/document?after=" + sequence);
    if (!body.document) return;
    sequence = body.sequence;
    current.forEach((span) => {
      span.textContent = valueText(body.document[span.dataset.key], 1);
    });
  });
}

const pages = { overview, unit: unitPage, alarms: alarmsPage, trends: trendsPage, controls: controlsPage };
if (pages[page]) pages[page]();
