// vedahost's pages: each fills its tables from the JSON API and polls it once
// per round of the unit. Every text is set with textContent, never as HTML.
"use strict";

const page = document.body.dataset.page;
const unitId = document.body.dataset.unit;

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

function linkText(unit) {
  let text = unit.state;
  if (unit.state === "failing") {
    text = "failing since " + timeText(unit.failing_since);
    if (unit.last_error) text += ": " + unit.last_error;
  }
  if (unit.communication_alarm) text += " (communication alarm)";
  return text;
}

// Polls `step` once per `seconds` (at least half a second) for ever.
function every(seconds, step) {
  const wait = Math.min(Math.max(seconds, 0.5), 10) * 1000;
  const run = async () => {
    try {
      await step();
    } catch (e) {
      const status = document.getElementById("unit-status");
      if (status) status.textContent = "cannot reach vedahost: " + e.message;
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
  status.textContent = unit.link + ", Modbus unit " + unit.unit + ": " + linkText(unit) +
    ", last round " + unit.completed_at_text + ", " + unit.active_alarms + " active alarms";
}

async function overview() {
  const rows = new Map();
  document.querySelectorAll("#units tbody tr").forEach((tr) => rows.set(tr.dataset.unit, tr));
  const units = await getJson("/api/units");
  const interval = Math.min(...units.map((u) => u.interval || 1));
  every(interval, async () => {
    for (const unit of await getJson("/api/units")) {
      const tr = rows.get(String(unit.data_id));
      if (!tr) continue;
      tr.querySelector(".link").textContent = linkText(unit);
      tr.classList.toggle("failing", unit.state === "failing" || unit.communication_alarm);
      tr.querySelector(".time").textContent = unit.completed_at_text;
      tr.querySelector(".alarms").textContent = String(unit.active_alarms);
      tr.querySelectorAll("td.key").forEach((td) => {
        td.textContent = valueText(unit.key_signals[td.dataset.key], 1);
      });
    }
  });
}

async function unitPage() {
  const rows = [];
  document.querySelectorAll("tr[data-key]").forEach((tr) => rows.push({
    tr, key: tr.dataset.key, decimals: Number(tr.dataset.decimals),
    alarm: tr.classList.contains("alarm"), td: tr.querySelector("td.value"),
  }));
  let sequence = -1;
  every(await unitInterval(), async () => {
    showUnitStatus(await getJson("/api/units/" + unitId));
    const body = await getJson("/api/units/" + unitId + "/document");
    if (body.sequence === sequence || !body.document) return;
    sequence = body.sequence;
    for (const row of rows) {
      const value = body.document[row.key];
      row.td.textContent = valueText(value, row.decimals);
      if (row.alarm) row.tr.classList.toggle("active", typeof value === "string" && value !== "正常");
    }
  });
}

function fillTable(id, items, columns, rowClass) {
  const tbody = document.querySelector("#" + id + " tbody");
  tbody.replaceChildren();
  for (const item of items) {
    const tr = document.createElement("tr");
    if (rowClass) tr.className = rowClass(item);
    for (const column of columns) cell(tr, column(item));
    tbody.appendChild(tr);
  }
}

async function alarmsPage() {
  every(1, async () => {
    const body = await getJson("/api/alarms");
    fillTable("active", body.active, [
      (a) => a.unit_label, (a) => a.name, (a) => a.alarm_id, (a) => a.at_text,
      (a) => a.value, (a) => a.message,
    ], () => "active-alarm");
    fillTable("links", body.links, [
      (u) => u.label, (u) => linkText(u),
      (u) => (u.state === "failing" ? timeText(u.failing_since) : ""),
      (u) => u.last_error,
    ], (u) => (u.communication_alarm || u.state === "failing" ? "failing" : ""));
    fillTable("recent", body.recent, [
      (a) => a.at_text, (a) => a.unit_label, (a) => (a.active ? "raised" : "cleared"),
      (a) => a.name, (a) => a.alarm_id, (a) => a.value, (a) => a.message,
    ]);
  });
}

const colours = ["#d93025", "#1a73e8", "#e37400", "#188038", "#9334e6", "#007b83"];
let chart = null;

async function drawTrend() {
  const range = document.getElementById("range").value;
  const chosen = [...document.getElementById("signals").selectedOptions].map((o) => o.value);
  const query = new URLSearchParams({ range });
  chosen.forEach((s) => query.append("signal", s));
  const status = document.getElementById("trend-status");
  let body;
  try {
    body = await getJson("/api/units/" + unitId + "/history?" + query);
  } catch (e) {
    status.textContent = "no trend: " + e.message;
    return;
  }
  status.textContent = body.records + " stored records shown, " +
    timeText(body.from) + " to " + timeText(body.to);
  const units = [...new Set(body.series.map((s) => s.unit))];
  // The axis starts at the oldest record shown, so a short history stays readable.
  const long = range !== "hour";
  const scales = { x: { type: "linear", max: body.to,
    ticks: { callback: (t) => timeText(t, !long) } } };
  units.forEach((u, i) => {
    scales["y" + i] = { type: "linear", position: i % 2 ? "right" : "left",
      title: { display: true, text: u || "value" }, grid: { drawOnChartArea: i === 0 } };
  });
  const datasets = body.series.map((s, i) => ({
    label: s.signal + (s.unit ? " (" + s.unit + ")" : ""),
    data: s.points.map((p) => ({ x: p[0], y: p[1] })),
    yAxisID: "y" + units.indexOf(s.unit),
    borderColor: colours[i % colours.length],
    backgroundColor: colours[i % colours.length],
    pointRadius: 0, borderWidth: 2,
  }));
  if (chart) chart.destroy();
  chart = new Chart(document.getElementById("trend"), {
    type: "line", data: { datasets },
    options: { animation: false, maintainAspectRatio: false, parsing: false, scales,
      plugins: { tooltip: { callbacks: {
        title: (items) => timeText(items[0].parsed.x) } } } },
  });
}

async function trendsPage() {
  document.getElementById("trend-form").addEventListener("submit", (e) => {
    e.preventDefault();
    drawTrend();
  });
  await drawTrend();
  const interval = await unitInterval();
  setInterval(drawTrend, Math.max(interval, 5) * 1000);
}

async function send(action, value, description) {
  const result = document.getElementById("result");
  if (!window.confirm(description + " on this unit?")) return;
  result.className = "";
  result.textContent = description + ": sent, waiting for the unit...";
  const form = new URLSearchParams({ action, token: document.getElementById("token").value });
  if (value !== undefined) form.append("value", value);
  let body;
  try {
    const response = await fetch("/api/units/" + unitId + "/control", { method: "POST", body: form });
    body = await response.json();
  } catch (e) {
    body = { error: e.message };
  }
  if (body.error) {
    result.className = "refused";
    result.textContent = description + ": refused: " + body.error;
  } else if (body.acknowledged) {
    result.className = "ok";
    result.textContent = description + ": acknowledged by the unit (result " + body.result +
      ", status " + body.status + ")";
  } else {
    result.className = "refused";
    result.textContent = description + ": not acknowledged (status " + body.status + ")" +
      (body.reason ? ": " + body.reason : "");
  }
}

async function controlsPage() {
  document.querySelectorAll("form.control").forEach((form) => {
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const result = document.getElementById("result");
      if (form.dataset.action === "onoff") {
        const action = e.submitter ? e.submitter.value : "on";
        send(action, undefined, action === "on" ? "Unit on" : "Unit off");
        return;
      }
      const text = form.elements.value.value.trim();
      const value = Number(text);
      const min = Number(form.dataset.min), max = Number(form.dataset.max);
      if (text === "" || !Number.isFinite(value) || value < min || value > max ||
          Math.abs(value * 10 - Math.round(value * 10)) > 1e-6) {
        result.className = "refused";
        result.textContent = form.dataset.title + ": " + (text || "nothing") + " is not in " +
          min.toFixed(1) + " to " + max.toFixed(1) + " " + form.dataset.unit + " with at most one decimal";
        return;
      }
      send(form.dataset.action, text, form.dataset.title + " " + value.toFixed(1) + " " + form.dataset.unit);
    });
  });
  const current = document.querySelectorAll(".current");
  every(await unitInterval(), async () => {
    showUnitStatus(await getJson("/api/units/" + unitId));
    const body = await getJson("/api/units/" + unitId + "/document");
    if (!body.document) return;
    current.forEach((span) => {
      span.textContent = valueText(body.document[span.dataset.key], 1);
    });
  });
}

const pages = { overview, unit: unitPage, alarms: alarmsPage, trends: trendsPage, controls: controlsPage };
if (pages[page]) pages[page]();
