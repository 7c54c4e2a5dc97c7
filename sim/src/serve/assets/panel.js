// The board's panel: the display as the module shows it, the switches, the sensor's knobs, run control, a
// scope of PA1 and the pins, and the phase sweep when one has been run. Everything goes through the board's
// HTTP API; nothing here is loaded from elsewhere.
"use strict";

// HD44780U character ROM A00, 5x8 cells: seven rows of five dots per character (the eighth row is the
// cursor line). Row bits: 0x10 is the leftmost dot.
const ROM = {
  " ": [0, 0, 0, 0, 0, 0, 0], "!": [4, 4, 4, 4, 0, 0, 4], "\"": [10, 10, 10, 0, 0, 0, 0],
  "#": [10, 10, 31, 10, 31, 10, 10], "$": [4, 15, 20, 14, 5, 30, 4], "%": [24, 25, 2, 4, 8, 19, 3],
  "&": [12, 18, 20, 8, 21, 18, 13], "'": [12, 4, 8, 0, 0, 0, 0], "(": [2, 4, 8, 8, 8, 4, 2],
  ")": [8, 4, 2, 2, 2, 4, 8], "*": [0, 4, 21, 14, 21, 4, 0], "+": [0, 4, 4, 31, 4, 4, 0],
  ",": [0, 0, 0, 0, 12, 4, 8], "-": [0, 0, 0, 31, 0, 0, 0], ".": [0, 0, 0, 0, 0, 12, 12],
  "/": [0, 1, 2, 4, 8, 16, 0], "0": [14, 17, 19, 21, 25, 17, 14], "1": [4, 12, 4, 4, 4, 4, 14],
  "2": [14, 17, 1, 2, 4, 8, 31], "3": [31, 2, 4, 2, 1, 17, 14], "4": [2, 6, 10, 18, 31, 2, 2],
  "5": [31, 16, 30, 1, 1, 17, 14], "6": [6, 8, 16, 30, 17, 17, 14], "7": [31, 1, 2, 4, 8, 8, 8],
  "8": [14, 17, 17, 14, 17, 17, 14], "9": [14, 17, 17, 15, 1, 2, 12], ":": [0, 12, 12, 0, 12, 12, 0],
  ";": [0, 12, 12, 0, 12, 4, 8], "<": [2, 4, 8, 16, 8, 4, 2], "=": [0, 0, 31, 0, 31, 0, 0],
  ">": [8, 4, 2, 1, 2, 4, 8], "?": [14, 17, 1, 2, 4, 0, 4], "@": [14, 17, 1, 13, 21, 21, 14],
  "A": [14, 17, 17, 17, 31, 17, 17], "B": [30, 17, 17, 30, 17, 17, 30], "C": [14, 17, 16, 16, 16, 17, 14],
  "D": [28, 18, 17, 17, 17, 18, 28], "E": [31, 16, 16, 30, 16, 16, 31], "F": [31, 16, 16, 30, 16, 16, 16],
  "G": [14, 17, 16, 23, 17, 17, 15], "H": [17, 17, 17, 31, 17, 17, 17], "I": [14, 4, 4, 4, 4, 4, 14],
  "J": [7, 2, 2, 2, 2, 18, 12], "K": [17, 18, 20, 24, 20, 18, 17], "L": [16, 16, 16, 16, 16, 16, 31],
  "M": [17, 27, 21, 21, 17, 17, 17], "N": [17, 17, 25, 21, 19, 17, 17], "O": [14, 17, 17, 17, 17, 17, 14],
  "P": [30, 17, 17, 30, 16, 16, 16], "Q": [14, 17, 17, 17, 21, 18, 13], "R": [30, 17, 17, 30, 20, 18, 17],
  "S": [15, 16, 16, 14, 1, 1, 30], "T": [31, 4, 4, 4, 4, 4, 4], "U": [17, 17, 17, 17, 17, 17, 14],
  "V": [17, 17, 17, 17, 17, 10, 4], "W": [17, 17, 17, 21, 21, 21, 10], "X": [17, 17, 10, 4, 10, 17, 17],
  "Y": [17, 17, 17, 10, 4, 4, 4], "Z": [31, 1, 2, 4, 8, 16, 31], "[": [14, 8, 8, 8, 8, 8, 14],
  "\u00A5": [17, 10, 31, 4, 31, 4, 4], "]": [14, 2, 2, 2, 2, 2, 14], "^": [4, 10, 17, 0, 0, 0, 0],
  "_": [0, 0, 0, 0, 0, 0, 31], "`": [8, 4, 2, 0, 0, 0, 0], "a": [0, 0, 14, 1, 15, 17, 15],
  "b": [16, 16, 22, 25, 17, 17, 30], "c": [0, 0, 14, 16, 16, 17, 14], "d": [1, 1, 13, 19, 17, 17, 15],
  "e": [0, 0, 14, 17, 31, 16, 14], "f": [6, 9, 8, 28, 8, 8, 8], "g": [0, 15, 17, 17, 15, 1, 14],
  "h": [16, 16, 22, 25, 17, 17, 17], "i": [4, 0, 12, 4, 4, 4, 14], "j": [2, 0, 6, 2, 2, 18, 12],
  "k": [16, 16, 18, 20, 24, 20, 18], "l": [12, 4, 4, 4, 4, 4, 14], "m": [0, 0, 26, 21, 21, 17, 17],
  "n": [0, 0, 22, 25, 17, 17, 17], "o": [0, 0, 14, 17, 17, 17, 14], "p": [0, 0, 30, 17, 30, 16, 16],
  "q": [0, 0, 13, 19, 15, 1, 1], "r": [0, 0, 22, 25, 16, 16, 16], "s": [0, 0, 14, 16, 14, 1, 30],
  "t": [8, 8, 28, 8, 8, 9, 6], "u": [0, 0, 17, 17, 17, 19, 13], "v": [0, 0, 17, 17, 17, 10, 4],
  "w": [0, 0, 17, 17, 21, 21, 10], "x": [0, 0, 17, 10, 4, 10, 17], "y": [0, 0, 17, 17, 15, 1, 14],
  "z": [0, 0, 31, 2, 4, 8, 31], "{": [2, 4, 4, 8, 4, 4, 2], "|": [4, 4, 4, 4, 4, 4, 4],
  "}": [8, 4, 4, 2, 4, 4, 8], "\u2192": [0, 4, 2, 31, 2, 4, 0], "\u2190": [0, 4, 8, 31, 8, 4, 0],
};
// A character the panel has no pattern for (a CGRAM character, a kana): a hollow cell.
const UNKNOWN = [31, 17, 17, 17, 17, 17, 31];

const $ = (id) => document.getElementById(id);
const state = { running: true, speed: 1, lines: ["", ""] };
let lastScope = null, lastSweep = null;   // drawn again when the page's width changes

// ---- display ------------------------------------------------------------------------------------------------
function drawLcd(lines) {
  const canvas = $("lcd");
  const g = canvas.getContext("2d");
  const dot = 7, gap = 1, pitch = dot + gap;            // one dot and its gap
  const cellW = 5 * pitch + 4, cellH = 8 * pitch + 6;    // cell plus the space between cells
  g.fillStyle = "#8fbf2f";                               // backlight
  g.fillRect(0, 0, canvas.width, canvas.height);
  for (let row = 0; row < 2; row++) {
    const chars = Array.from((lines[row] || "").padEnd(16, " ")).slice(0, 16);
    chars.forEach((ch, col) => {
      const pattern = ROM[ch] || UNKNOWN;
      const x0 = 8 + col * cellW, y0 = 8 + row * (cellH + 10);
      for (let y = 0; y < 8; y++) {
        const bits = y < 7 ? pattern[y] : 0;
        for (let x = 0; x < 5; x++) {
          const on = (bits >> (4 - x)) & 1;
          g.fillStyle = on ? "#1b2a10" : "#83b22a";
          g.fillRect(x0 + x * pitch, y0 + y * pitch, dot, dot);
        }
      }
    });
  }
  const text = lines.join("\n");
  canvas.setAttribute("aria-label", "display: " + lines.map((l) => l.trimEnd()).join(" / "));
  $("lcd-text").textContent = text;
}

// ---- API -----------------------------------------------------------------------------------------------------
// ---- API -----------------------------------------------------------------------------------------------------
// A POST with a JSON body, or with none (the server takes JSON only).
async function post(path, body) {
  const init = { method: "POST" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  if (!r.ok) {
    const why = await r.text();
    $("status").textContent = `${path}: ${r.status} ${why}`;
  }
  return r;
}

function showSpeed(speed) {
  const select = $("speed");
  const value = String(speed);
  // A speed from the command line that the list lacks gets an entry of its own.
  if (![...select.options].some((o) => o.value === value)) {
    const o = new Option(`${value}x`, value);
    const after = [...select.options].find((x) => Number(x.value) > speed);
    select.add(o, after || null);
  }
  select.value = value;
}

function showState(s) {
  state.running = s.running;
  state.speed = s.speed;
  $("t").textContent = s.t.toFixed(3) + " s";
  $("quper").textContent = s.quper;
  $("freq").textContent = s.frequency_hz.toFixed(1) + " Hz";
  $("windows").textContent = s.windows;
  $("run").textContent = s.running ? "pause" : "run";
  showSpeed(s.speed);
  for (const b of document.querySelectorAll(".switch"))
    b.setAttribute("aria-pressed", s.switches[b.dataset.switch] ? "true" : "false");
  for (const k of KNOBS) {
    if (document.activeElement !== $(k) && s.sensor && k in s.sensor) {
      $(k).value = s.sensor[k];
      $(k + "-out").textContent = s.sensor[k];
    }
  }
  if (s.lines) drawLcd(s.lines);
  // No record with a core that takes no snapshots: nothing to go back to.
  $("back").disabled = $("history").disabled = !s.history;
  if (s.history) showHistory(s.history, s.t);
  if (s.stopped) $("status").textContent = "board stopped: " + s.stopped;
}

// The recorded span: the slider goes from its start to the furthest time reached, its thumb at the board's time
// (left alone while the user holds it).
function showHistory(h, t) {
  const slider = $("history");
  $("span").textContent = `${h.start.toFixed(2)}-${h.end.toFixed(2)} s`;
  slider.min = h.start;
  slider.max = h.end;
  if (document.activeElement !== slider) slider.value = t;
}

async function refresh() {
  try {
    const r = await fetch("/api/state");
    if (r.ok) showState(await r.json());
  } catch (e) {
    $("status").textContent = "board not reachable";
  }
}

// ---- switches: closed while held; Shift+click toggles ---------------------------------------------------------
function wireSwitches() {
  for (const b of document.querySelectorAll(".switch")) {
    const name = b.dataset.switch;
    let held = false;
    const set = (closed) => {
      b.setAttribute("aria-pressed", closed ? "true" : "false");
      post("/api/switch", { name, closed });
    };
    b.addEventListener("pointerdown", (e) => {
      if (e.shiftKey) {
        set(b.getAttribute("aria-pressed") !== "true");
        return;
      }
      held = true;
      b.setPointerCapture(e.pointerId);
      set(true);
    });
    const release = () => {
      if (!held) return;
      held = false;
      set(false);
    };
    b.addEventListener("pointerup", release);
    b.addEventListener("pointercancel", release);
    b.addEventListener("lostpointercapture", release);
    b.addEventListener("keydown", (e) => {
      if ((e.key === " " || e.key === "Enter") && !e.repeat) set(b.getAttribute("aria-pressed") !== "true");
    });
  }
}

// The sensor's knobs; their ranges come from the board's command table (GET /api/commands).
const KNOBS = ["phase", "amplitude", "offset", "noise"];

async function loadLimits() {
  const r = await fetch("/api/commands");
  if (!r.ok) return;
  const sensor = (await r.json()).find((c) => c.name === "sensor");
  for (const a of sensor ? sensor.args : []) {
    if (!KNOBS.includes(a.name) || a.lo === undefined) continue;
    $(a.name).min = a.lo;
    $(a.name).max = a.hi;
  }
}

function wireControls() {
  for (const k of KNOBS) {
    $(k).addEventListener("input", () => {
      $(k + "-out").textContent = $(k).value;
      post("/api/sensor", { [k]: Number($(k).value) });
    });
  }
  $("run").addEventListener("click", () => post("/api/run", { running: !state.running }));
  $("speed").addEventListener("change", () => post("/api/run", { speed: Number($("speed").value) }));
  $("reset").addEventListener("click", () => post("/api/reset"));
  $("back").addEventListener("click", () => post("/api/back", { seconds: 1 }));
  $("history").addEventListener("change", () => post("/api/back", { t: Number($("history").value) }));
}

// ---- charts --------------------------------------------------------------------------------------------------
const INK = { grid: "#2c333b", axis: "#5b6571", label: "#9aa4b1", font: "12px system-ui, sans-serif" };

// The canvas at its laid-out size in device pixels; drawing goes in CSS pixels.
function fit(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const W = Math.max(200, canvas.clientWidth), H = Math.max(150, canvas.clientHeight);
  if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
    canvas.width = Math.round(W * dpr);
    canvas.height = Math.round(H * dpr);
  }
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#101317";
  g.fillRect(0, 0, W, H);
  g.font = INK.font;
  return { g, W, H };
}

// Tick values over [lo, hi] at a 1-2-5 step giving about `count` ticks.
function ticks(lo, hi, count) {
  const raw = (hi - lo) / Math.max(1, count);
  const mag = Math.pow(10, Math.floor(Math.log10(raw || 1)));
  const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= raw) || 10 * mag;
  const out = [];
  for (let v = Math.ceil(lo / step - 1e-9) * step; v <= hi + step * 1e-9; v += step) out.push(+v.toFixed(9));
  return { step: +step.toPrecision(6), values: out };
}

const fmt = (v) => String(+Number(v).toPrecision(6));

// ---- scope ---------------------------------------------------------------------------------------------------
// PA1's samples as codes against time, and the pins as logic traces below, on one time axis in microseconds
// from the block's start (a rising edge of PB8).
function drawScope(block) {
  const canvas = $("scope");
  const { g, W, H } = fit(canvas);
  const t0 = block.start, t1 = block.end;
  if (!(t1 > t0)) return;
  const left = 58, right = W - 12;
  const us = (t) => (t - t0) * 1e6;
  const span = us(t1);
  const x = (t) => left + (us(t) / span) * (right - left);
  const names = ["PB8", "PA8", "PE8"];
  const lane = Math.min(36, (H - 60) / 7);
  const axisY = H - 26;                       // the time axis, under the logic traces
  const top = 12, bottom = axisY - names.length * lane - 14;
  const y = (code) => bottom - (code / 4095) * (bottom - top);

  // Time ticks through the whole height; the code scale on the left of PA1's area.
  const tx = ticks(0, span, Math.max(4, Math.floor((right - left) / 70)));
  g.textAlign = "center";
  g.textBaseline = "top";
  for (const v of tx.values) {
    const px = left + (v / span) * (right - left);
    g.strokeStyle = INK.grid;
    g.beginPath();
    g.moveTo(px, top);
    g.lineTo(px, axisY);
    g.stroke();
    g.strokeStyle = INK.axis;
    g.beginPath();
    g.moveTo(px, axisY);
    g.lineTo(px, axisY + 4);
    g.stroke();
    g.fillStyle = INK.label;
    g.fillText(fmt(v), px, axisY + 6);
  }
  g.textAlign = "right";
  g.fillText("µs", left - 8, axisY + 6);
  const codes = [0, 1024, 2048, 3072, 4095];
  g.textBaseline = "middle";
  for (const c of codes) {
    g.strokeStyle = INK.grid;
    g.beginPath();
    g.moveTo(left, y(c));
    g.lineTo(right, y(c));
    g.stroke();
    g.fillStyle = INK.label;
    g.fillText(String(c), left - 6, y(c));
  }
  g.strokeStyle = INK.axis;
  g.strokeRect(left, top, right - left, bottom - top);
  g.beginPath();
  g.moveTo(left, axisY);
  g.lineTo(right, axisY);
  g.stroke();
  // The boundary between the two periods.
  const mid = x(t0 + block.period_s);
  if (block.period_s > 0 && mid < right) {
    g.setLineDash([4, 4]);
    g.strokeStyle = INK.axis;
    g.beginPath();
    g.moveTo(mid, top);
    g.lineTo(mid, axisY);
    g.stroke();
    g.setLineDash([]);
  }
  g.save();
  g.translate(12, (top + bottom) / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = "center";
  g.fillStyle = INK.label;
  g.fillText("PA1 code", 0, 0);
  g.restore();

  // PA1: the samples joined, each marked in its quarter's colour.
  const QUARTERS = ["#ff6b6b", "#7fc24c", "#4dabf7", "#e599f7"];
  g.strokeStyle = "#f0b400";
  g.beginPath();
  block.samples.forEach(([t, code], i) => (i ? g.lineTo(x(t), y(code)) : g.moveTo(x(t), y(code))));
  g.stroke();
  for (const [t, code, quarter] of block.samples) {
    g.fillStyle = QUARTERS[quarter & 3];
    g.beginPath();
    g.arc(x(t), y(code), 4, 0, 2 * Math.PI);
    g.fill();
  }
  g.textAlign = "left";
  g.textBaseline = "top";
  QUARTERS.forEach((c, q) => {
    g.fillStyle = c;
    g.fillText(`r${q}`, left + 6 + q * 26, top + 4);
  });

  // The pins.
  names.forEach((name, i) => {
    const base = bottom + 14 + (i + 1) * lane - 6, high = base - lane * 0.6;
    g.fillStyle = INK.label;
    g.textAlign = "right";
    g.textBaseline = "middle";
    g.fillText(name, left - 6, (base + high) / 2);
    const edges = block.pins[name] || [];
    g.strokeStyle = ["#7fc24c", "#4dabf7", "#ff6b6b"][i];
    g.beginPath();
    let level = edges.length ? edges[0][1] : 0;
    g.moveTo(x(t0), level ? high : base);
    for (const [t, l] of edges) {
      g.lineTo(x(Math.max(t, t0)), level ? high : base);
      g.lineTo(x(Math.max(t, t0)), l ? high : base);
      level = l;
    }
    g.lineTo(x(t1), level ? high : base);
    g.stroke();
  });

  const period = block.period_s * 1e6;
  $("scope-scale").textContent =
    `${fmt(span.toFixed(2))} µs from a rising edge of PB8 at t = ${t0.toFixed(6)} s: two periods of ` +
    `${period.toFixed(2)} µs (${(1e6 / period).toFixed(1)} Hz), ${block.samples.length} samples of PA1`;
  canvas.setAttribute("aria-label",
    `scope: time 0 to ${fmt(span.toFixed(2))} µs, ticks every ${fmt(tx.step)} µs; PA1 codes 0 to 4095, ticks every 1024; ` +
    `${block.samples.length} samples of PA1; PB8, PA8 and PE8 as logic levels`);
}

// ---- sweep ---------------------------------------------------------------------------------------------------
// The last phase sweep: the result shown against the sensor's phase, with the ideal curve.
function drawSweep(sweep) {
  if (!sweep.points || !sweep.points.length) return;
  $("sweep-box").hidden = false;
  const canvas = $("sweep");
  const { g, W, H } = fit(canvas);
  const pts = sweep.points;
  const xs = pts.map((p) => p.phase), ys = pts.flatMap((p) => [p.shown, p.expected]);
  let xmin = Math.min(...xs), xmax = Math.max(...xs), ymin = Math.min(...ys), ymax = Math.max(...ys);
  if (xmax === xmin) { xmin -= 1; xmax += 1; }
  if (ymax === ymin) { ymin -= 1; ymax += 1; }
  const left = 64, right = W - 14, top = 28, bottom = H - 42;
  const px = (v) => left + ((v - xmin) / (xmax - xmin)) * (right - left);
  const py = (v) => bottom - ((v - ymin) / (ymax - ymin)) * (bottom - top);
  const tx = ticks(xmin, xmax, Math.max(4, Math.floor((right - left) / 60)));
  const ty = ticks(ymin, ymax, Math.max(4, Math.floor((bottom - top) / 34)));
  g.fillStyle = INK.label;
  g.textAlign = "center";
  g.textBaseline = "top";
  for (const v of tx.values) {
    g.strokeStyle = INK.grid;
    g.beginPath();
    g.moveTo(px(v), top);
    g.lineTo(px(v), bottom + 4);
    g.stroke();
    g.fillText(fmt(v), px(v), bottom + 6);
  }
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const v of ty.values) {
    g.strokeStyle = INK.grid;
    g.beginPath();
    g.moveTo(left - 4, py(v));
    g.lineTo(right, py(v));
    g.stroke();
    g.fillText(fmt(v), left - 6, py(v));
  }
  g.strokeStyle = INK.axis;
  g.strokeRect(left, top, right - left, bottom - top);
  g.textAlign = "center";
  g.textBaseline = "bottom";
  g.fillText("sensor phase [deg]", (left + right) / 2, H - 4);
  g.save();
  g.translate(14, (top + bottom) / 2);
  g.rotate(-Math.PI / 2);
  g.textBaseline = "middle";
  g.fillText("result shown", 0, 0);
  g.restore();

  g.strokeStyle = "#4dabf7";
  g.beginPath();
  pts.forEach((p, i) => (i ? g.lineTo(px(p.phase), py(p.expected)) : g.moveTo(px(p.phase), py(p.expected))));
  g.stroke();
  g.fillStyle = "#f0b400";
  for (const p of pts) g.fillRect(px(p.phase) - 3, py(p.shown) - 3, 6, 6);
  g.textAlign = "left";
  g.textBaseline = "top";
  g.fillStyle = "#f0b400";
  g.fillText("\u25A0 result shown", left + 8, 8);
  g.fillStyle = "#4dabf7";
  g.fillText("\u2014 ideal", left + 118, 8);
  canvas.setAttribute("aria-label",
    `phase sweep: phase ${fmt(xmin)} to ${fmt(xmax)} deg, ticks every ${fmt(tx.step)} deg; ` +
    `result ${fmt(ymin)} to ${fmt(ymax)}, ticks every ${fmt(ty.step)}; ${pts.length} points`);
}

async function loadSweep() {
  const r = await fetch("/api/sweep");
  if (!r.ok) return;
  lastSweep = await r.json();
  drawSweep(lastSweep);
}

// ---- events --------------------------------------------------------------------------------------------------
function listen() {
  const es = new EventSource("/api/events");
  es.addEventListener("open", () => ($("status").textContent = "connected"));
  es.addEventListener("frame", (e) => {
    const f = JSON.parse(e.data);
    state.lines = f.lines;
    drawLcd(f.lines);
  });
  es.addEventListener("scope", (e) => drawScope((lastScope = JSON.parse(e.data))));
  es.addEventListener("state", (e) => showState(JSON.parse(e.data)));
  // The board's "error" events (a command that failed) carry data; the stream's own errors do not.
  es.addEventListener("error", (e) => {
    if (e.data) {
      $("status").textContent = "board: " + JSON.parse(e.data).message;
    } else if (es.readyState === EventSource.CLOSED) {
      $("status").textContent = "no live updates (too many pages open?); the state still updates";
    } else {
      $("status").textContent = "connection to the board lost; retrying";
    }
  });
}

document.addEventListener("DOMContentLoaded", () => {
  drawLcd(["", ""]);
  wireSwitches();
  wireControls();
  loadLimits();
  refresh();
  loadSweep().catch(() => {});
  listen();
  setInterval(refresh, 500);
  window.addEventListener("resize", () => {
    if (lastScope) drawScope(lastScope);
    if (lastSweep) drawSweep(lastSweep);
  });
});
