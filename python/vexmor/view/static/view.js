// vexmor view: the analyzer screen. Frames arrive over the WebSocket as binary
// float32 dBFS values behind a float64 header (time s, first bin Hz, bin step Hz,
// frame number); everything else is JSON. The server checks every control; this
// page only shows what the server put in force.
"use strict";

const HEADER_DOUBLES = 4;
const DB_PER_DIV = 10, DIVS = 10;
const WATERFALL_ROWS = 256;
const MARGIN = { left: 70, right: 14 };
const TRACE_TOP = 18, TRACE_BOTTOM = 40;
const COLOURS = { live: "#ffd23f", max: "#ff6b6b", min: "#5ca8ff", grid: "#26323f",
  axis: "#8a98a8", marker: "#ffffff", note: "#d7dee6" };

const $ = (id) => document.getElementById(id);

const view = {
  info: null, controls: null, settings: null, geometry: null, status: null,
  frame: null, frameTime: 0, framesReceived: 0,
  maxHold: null, minHold: null,
  marker: null,        // frequency of M1, Hz
  reference: null,     // {freq, level} of the delta reference
  errors: [],
};
window.vexmorView = view;

// ---- units -------------------------------------------------------------------------
const PREFIX = { "": 1, k: 1e3, m: 1e6, g: 1e9 };

function formatHz(hz, step) {
  const mag = Math.abs(hz) >= 1e9 ? 1e9 : Math.abs(hz) >= 1e6 ? 1e6 : Math.abs(hz) >= 1e3 ? 1e3 : 1;
  const unit = { 1: "Hz", 1e3: "kHz", 1e6: "MHz", 1e9: "GHz" }[mag];
  const decimals = step ? Math.max(0, Math.min(9, Math.ceil(-Math.log10(step / mag) - 1e-9))) : 6;
  return (hz / mag).toFixed(decimals) + " " + unit;
}

function formatSpan(hz, digits = 6) {   // a width: no more digits than it needs
  const mag = hz >= 1e9 ? 1e9 : hz >= 1e6 ? 1e6 : hz >= 1e3 ? 1e3 : 1;
  return +(hz / mag).toPrecision(digits) + " " + { 1: "Hz", 1e3: "kHz", 1e6: "MHz", 1e9: "GHz" }[mag];
}

function parseValue(text, unit) {
  const m = /^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?)\s*([kmg]?)\s*(?:hz|db|dbfs)?\s*$/i.exec(text);
  if (!m) return NaN;
  const prefix = m[2].toLowerCase();
  if (prefix && unit !== "Hz") return NaN;
  return parseFloat(m[1]) * PREFIX[prefix];
}

// ---- geometry shared by the trace and the waterfall ----------------------------------
function band() {
  const g = view.geometry;
  return { lo: g.first - g.step / 2, hi: g.first + (g.bins - 0.5) * g.step };
}
function plotWidth(canvas) { return canvas.width / devicePixelRatio - MARGIN.left - MARGIN.right; }
function xOfFreq(canvas, f) {
  const b = band();
  return MARGIN.left + (f - b.lo) / (b.hi - b.lo) * plotWidth(canvas);
}
function freqOfX(canvas, x) {
  const b = band();
  return b.lo + (x - MARGIN.left) / plotWidth(canvas) * (b.hi - b.lo);
}
function binOfFreq(f) {
  const g = view.geometry;
  return Math.max(0, Math.min(g.bins - 1, Math.round((f - g.first) / g.step)));
}
function freqOfBin(i) { return view.geometry.first + i * view.geometry.step; }
view.xOfFreq = (f) => xOfFreq($("trace"), f);

function niceStep(range, count) {
  const raw = range / count, p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

// ---- the connection --------------------------------------------------------------------
const token = new URLSearchParams(location.search).get("token");
const wsUrl = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
  (token ? "?token=" + encodeURIComponent(token) : "");
const ws = new WebSocket(wsUrl);
ws.binaryType = "arraybuffer";
ws.onopen = () => { $("conn").textContent = "connected"; };
ws.onclose = () => { $("conn").textContent = "disconnected"; };
ws.onmessage = (event) => {
  if (typeof event.data === "string") onMessage(JSON.parse(event.data));
  else onFrame(event.data);
};

function send(values) {
  if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "set", values }));
}

function showError(text) {
  view.errors.push(text);
  $("error").textContent = text;
}

function onMessage(msg) {
  if (msg.type === "info") {
    view.info = msg.capture; view.controls = msg.controls;
    const c = msg.capture;
    $("capture").textContent = `${c.name} · ${c.file_type} ${c.sample_type} · ` +
      `${formatSpan(c.fs).replace("Hz", "S/s")} · centre ${formatHz(c.fc, 1)}` +
      (msg.follow ? " · following" : "");
  } else if (msg.type === "state") {
    const clear = !view.settings || ["span", "rbw", "navg", "window", "offset_db", "center"]
      .some((k) => view.settings[k] !== msg.settings[k]);
    view.settings = msg.settings; view.geometry = msg.geometry;
    if (clear) resetDisplay();
    showSettings();
    $("error").textContent = "";
  } else if (msg.type === "status") {
    view.status = msg;
    showStatus();
  } else if (msg.type === "error") {
    showError(msg.message);
    showSettings();   // the refused value goes back to what is in force
  }
}

function onFrame(buf) {
  ws.send('{"type":"ack"}');
  const head = new Float64Array(buf, 0, HEADER_DOUBLES);
  const values = new Float32Array(buf, HEADER_DOUBLES * 8);
  const g = view.geometry;
  if (!g || values.length !== g.bins || Math.abs(head[1] - g.first) > g.step * 1e-6 ||
      Math.abs(head[2] - g.step) > g.step * 1e-9) return;   // made before the last change
  view.frame = values; view.frameTime = head[0]; view.framesReceived += 1;
  for (let i = 0; i < values.length; i++) {
    if (view.maxHold) view.maxHold[i] = Math.max(view.maxHold[i], values[i]);
    if (view.minHold) view.minHold[i] = Math.min(view.minHold[i], values[i]);
  }
  pushWaterfallRow(values, head[0]);
  scheduleDraw();
}

// ---- controls ----------------------------------------------------------------------
const inputs = [...document.querySelectorAll("[data-control]")];

function showSettings() {
  const s = view.settings, g = view.geometry;
  if (!s) return;
  for (const el of inputs) {
    if (el === document.activeElement && el.tagName === "INPUT") continue;
    const name = el.dataset.control, v = s[name];
    el.classList.remove("refused");
    if (el.tagName === "SELECT") el.value = String(v);
    else if (name === "center") el.value = formatHz(v, 1);
    else if (name === "span" || name === "rbw") el.value = formatSpan(v);
    else if (el.dataset.unit) el.value = v + " " + el.dataset.unit;
    else el.value = String(v);
  }
  $("rbw-note").textContent = `effective RBW ${formatSpan(g.rbw_effective, 4)} · ${g.bins} bins` +
    ` · RBW ${formatSpan(g.rbw_min, 3)} … ${formatSpan(g.rbw_max, 3)} at this span`;
  $("play").textContent = s.playing ? "Pause" : "Play";
}

for (const el of inputs) {
  el.addEventListener("change", () => {
    const name = el.dataset.control;
    if (el.tagName === "SELECT") { send({ [name]: el.value }); return; }
    const value = parseValue(el.value, el.dataset.unit);
    if (Number.isNaN(value)) {
      el.classList.add("refused");
      showError(`${name}: "${el.value}" is not a number`);
      return;
    }
    el.classList.add("refused");   // until the server puts it in force
    send({ [name]: value });
    el.blur();
  });
  el.addEventListener("keydown", (e) => { if (e.key === "Enter") el.dispatchEvent(new Event("change")); });
}

$("play").onclick = () => send({ playing: !view.settings.playing });
const timeSlider = $("time");
timeSlider.addEventListener("change", () => send({ time: parseFloat(timeSlider.value) }));

function showStatus() {
  const st = view.status, fs = view.info ? view.info.fs : 1;
  const total = st.samples / fs;
  if (document.activeElement !== timeSlider) {
    timeSlider.max = String(total || 1);
    timeSlider.value = String(Math.min(st.time, total));
  }
  $("clock").textContent = `${st.time.toFixed(3)} s / ${total.toFixed(3)} s`;
  const words = { none: st.playing ? "playing" : "paused", end: "end of capture",
    eof: "writer finished", waiting: "waiting for the writer" }[st.ending];
  const status = $("status");
  status.dataset.ending = st.ending;
  status.textContent = `${words} · ${st.time.toFixed(3)} s · ${st.samples} samples`;
  if (view.settings) {
    view.settings.playing = st.playing;
    $("play").textContent = st.playing ? "Pause" : "Play";
  }
}

// ---- markers -------------------------------------------------------------------------
function levelAt(f) { return view.frame ? view.frame[binOfFreq(f)] : NaN; }

function peakSearch() {
  const v = view.frame;
  if (!v) return;
  let best = 0;
  for (let i = 1; i < v.length; i++) if (v[i] > v[best]) best = i;
  view.marker = freqOfBin(best);
  showMarkers(); scheduleDraw();
}

function nextPeak() {   // the highest local maximum below the marker's level
  const v = view.frame;
  if (!v || view.marker === null) return peakSearch();
  const here = binOfFreq(view.marker), level = v[here];
  let best = -1;
  for (let i = 1; i < v.length - 1; i++) {
    if (i === here || !(v[i] >= v[i - 1] && v[i] > v[i + 1]) || v[i] >= level) continue;
    if (best < 0 || v[i] > v[best]) best = i;
  }
  if (best >= 0) view.marker = freqOfBin(best);
  showMarkers(); scheduleDraw();
}

function showMarkers() {
  const out = $("marker-readout"), delta = $("delta-readout");
  if (view.marker === null || !view.frame) {
    out.textContent = "M1 —"; delete out.dataset.freq; delete out.dataset.level;
    delta.textContent = ""; return;
  }
  const f = freqOfBin(binOfFreq(view.marker)), level = levelAt(f);
  out.dataset.freq = String(f); out.dataset.level = String(level);
  out.textContent = `M1 ${formatHz(f, view.geometry.step)}  ${level.toFixed(2)} dBFS`;
  if (view.reference) {
    const df = f - view.reference.freq, dl = level - view.reference.level;
    delta.dataset.freq = String(df); delta.dataset.level = String(dl);
    const sign = (v) => (v >= 0 ? "+" : "−");
    delta.textContent = `Δ ${sign(df)}${formatSpan(Math.abs(df))}  ${sign(dl)}${Math.abs(dl).toFixed(2)} dB`;
  } else delta.textContent = "";
}

$("peak").onclick = peakSearch;
$("next-peak").onclick = nextPeak;
$("delta").onclick = () => {
  if (view.reference || view.marker === null) view.reference = null;
  else view.reference = { freq: freqOfBin(binOfFreq(view.marker)), level: levelAt(view.marker) };
  $("delta").setAttribute("aria-pressed", String(!!view.reference));
  showMarkers(); scheduleDraw();
};
$("markers-off").onclick = () => {
  view.marker = null; view.reference = null;
  $("delta").setAttribute("aria-pressed", "false");
  showMarkers(); scheduleDraw();
};

// ---- holds -------------------------------------------------------------------------
function resetHolds() {
  const n = view.geometry ? view.geometry.bins : 0;
  view.maxHold = $("maxhold").checked ? new Float32Array(n).fill(-Infinity) : null;
  view.minHold = $("minhold").checked ? new Float32Array(n).fill(Infinity) : null;
}
$("maxhold").onchange = $("minhold").onchange = () => { resetHolds(); scheduleDraw(); };
$("clear-holds").onclick = () => { resetHolds(); scheduleDraw(); };

// ---- waterfall ---------------------------------------------------------------------
const waterfall = document.createElement("canvas");
const rowTimes = view.rowTimes = [];   // capture time of each waterfall row, newest first
const PALETTE = buildPalette([[0, [0, 0, 24]], [0.3, [0, 40, 150]], [0.55, [0, 170, 200]],
  [0.75, [250, 220, 50]], [0.9, [240, 60, 20]], [1, [255, 255, 255]]]);

function buildPalette(stops) {
  const p = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    const t = i / 255;
    let k = 0;
    while (k < stops.length - 2 && t > stops[k + 1][0]) k++;
    const [t0, c0] = stops[k], [t1, c1] = stops[k + 1], u = (t - t0) / (t1 - t0);
    for (let j = 0; j < 3; j++) p[3 * i + j] = c0[j] + (c1[j] - c0[j]) * u;
  }
  return p;
}

function resetDisplay() {
  waterfall.width = view.geometry.bins; waterfall.height = WATERFALL_ROWS;
  rowTimes.length = 0;
  view.frame = null;
  resetHolds();
  scheduleDraw();
}

function pushWaterfallRow(values, time) {
  const ctx = waterfall.getContext("2d");
  ctx.drawImage(waterfall, 0, 1);
  const row = ctx.createImageData(values.length, 1), range = DB_PER_DIV * DIVS;
  const bottom = view.settings.ref_level - range;
  for (let i = 0; i < values.length; i++) {
    const u = Math.max(0, Math.min(255, Math.round((values[i] - bottom) / range * 255)));
    row.data.set(PALETTE.subarray(3 * u, 3 * u + 3), 4 * i);
    row.data[4 * i + 3] = 255;
  }
  ctx.putImageData(row, 0, 0);
  rowTimes.unshift(time);
  if (rowTimes.length > WATERFALL_ROWS) rowTimes.pop();
}

// retune: click on the waterfall; pan: drag it; zoom: the wheel on either display
let drag = null;
const wfCanvas = $("waterfall");
wfCanvas.addEventListener("pointerdown", (e) => {
  drag = { x: e.offsetX };
  wfCanvas.setPointerCapture(e.pointerId);
});
wfCanvas.addEventListener("pointerup", (e) => {
  if (!drag || !view.geometry) return;
  const dx = e.offsetX - drag.x;
  drag = null;
  if (Math.abs(dx) < 4) send({ center: freqOfBin(binOfFreq(freqOfX(wfCanvas, e.offsetX))) });
  else {
    const b = band();
    send({ center: view.settings.center - dx / plotWidth(wfCanvas) * (b.hi - b.lo) });
  }
});
for (const c of [wfCanvas, $("trace")]) {
  c.addEventListener("wheel", (e) => {
    e.preventDefault();
    if (!view.settings) return;
    const k = e.deltaY < 0 ? 0.5 : 2, lim = view.controls.span;
    const span = Math.max(lim.min, Math.min(lim.max, view.settings.span * k));
    if (span === view.settings.span) return;
    send({ span, rbw: view.settings.rbw * span / view.settings.span,
      center: freqOfX(c, e.offsetX) });
  }, { passive: false });
}
$("trace").addEventListener("click", (e) => {
  if (!view.geometry) return;
  view.marker = freqOfBin(binOfFreq(freqOfX($("trace"), e.offsetX)));
  showMarkers(); scheduleDraw();
});

// ---- drawing -----------------------------------------------------------------------
let drawPending = false;
function scheduleDraw() {
  if (!drawPending) { drawPending = true; requestAnimationFrame(draw); }
}

function fit(canvas) {
  const w = Math.round(canvas.clientWidth * devicePixelRatio);
  const h = Math.round(canvas.clientHeight * devicePixelRatio);
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
  return [ctx, canvas.clientWidth, canvas.clientHeight];
}

function freqTicks(canvas) {
  const b = band(), step = niceStep(b.hi - b.lo, Math.max(2, plotWidth(canvas) / 110));
  const ticks = [];
  for (let f = Math.ceil(b.lo / step) * step; f <= b.hi; f += step) ticks.push(f);
  return { ticks, step };
}

function draw() {
  drawPending = false;
  if (!view.geometry) return;
  drawTrace();
  drawWaterfall();
  showMarkers();
}

function drawTrace() {
  const canvas = $("trace"), [ctx, w, h] = fit(canvas);
  const pw = w - MARGIN.left - MARGIN.right, ph = h - TRACE_TOP - TRACE_BOTTOM;
  const top = view.settings.ref_level, bottom = top - DB_PER_DIV * DIVS;
  const y = (db) => TRACE_TOP + (top - db) / (top - bottom) * ph;
  ctx.fillStyle = "#0b0f14"; ctx.fillRect(0, 0, w, h);
  ctx.font = "11px system-ui, sans-serif"; ctx.lineWidth = 1;
  ctx.strokeStyle = COLOURS.grid; ctx.fillStyle = COLOURS.axis;
  ctx.textAlign = "right"; ctx.textBaseline = "middle";
  for (let d = 0; d <= DIVS; d++) {
    const yy = TRACE_TOP + d * ph / DIVS;
    ctx.beginPath(); ctx.moveTo(MARGIN.left, yy); ctx.lineTo(MARGIN.left + pw, yy); ctx.stroke();
    ctx.fillText((top - d * DB_PER_DIV).toFixed(0), MARGIN.left - 6, yy);
  }
  const { ticks, step } = freqTicks(canvas);
  ctx.textAlign = "center"; ctx.textBaseline = "top";
  for (const f of ticks) {
    const x = xOfFreq(canvas, f), label = formatHz(f, step);
    ctx.beginPath(); ctx.moveTo(x, TRACE_TOP); ctx.lineTo(x, TRACE_TOP + ph); ctx.stroke();
    if (x + ctx.measureText(label).width / 2 <= w) ctx.fillText(label, x, TRACE_TOP + ph + 4);
  }
  const g = view.geometry, s = view.settings;
  ctx.fillStyle = COLOURS.note; ctx.textBaseline = "top";
  ctx.textAlign = "left";
  ctx.fillText(`Ref ${top} dBFS · ${DB_PER_DIV} dB/div`, MARGIN.left, 3);
  ctx.fillText(`Centre ${formatHz(s.center, g.step)}`, MARGIN.left, TRACE_TOP + ph + 20);
  ctx.textAlign = "right";
  ctx.fillText(`RBW ${formatSpan(g.rbw_effective)} · ${s.window} · avg ${s.navg}`, MARGIN.left + pw, 3);
  ctx.fillText(`Span ${formatSpan(s.span)}`, MARGIN.left + pw, TRACE_TOP + ph + 20);
  ctx.textAlign = "left";
  ctx.fillText("dBFS", 4, 3);

  ctx.save();
  ctx.beginPath(); ctx.rect(MARGIN.left, TRACE_TOP, pw, ph); ctx.clip();
  const line = (values, colour) => {
    if (!values) return;
    ctx.strokeStyle = colour; ctx.beginPath();
    for (let i = 0; i < values.length; i++) {
      const x = xOfFreq(canvas, freqOfBin(i)), yy = y(Math.max(bottom - 10, Math.min(top + 10, values[i])));
      if (i) ctx.lineTo(x, yy); else ctx.moveTo(x, yy);
    }
    ctx.stroke();
  };
  line(view.minHold, COLOURS.min);
  line(view.maxHold, COLOURS.max);
  line(view.frame, COLOURS.live);
  const mark = (f, level, label) => {
    const x = xOfFreq(canvas, f), yy = y(level);
    ctx.fillStyle = COLOURS.marker; ctx.beginPath();
    ctx.moveTo(x, yy - 7); ctx.lineTo(x + 5, yy - 12); ctx.lineTo(x - 5, yy - 12);
    ctx.closePath(); ctx.fill();
    ctx.textAlign = "left"; ctx.textBaseline = "middle"; ctx.fillText(label, x + 7, yy - 10);
  };
  if (view.reference) mark(view.reference.freq, view.reference.level, "R");
  if (view.marker !== null && view.frame) mark(freqOfBin(binOfFreq(view.marker)), levelAt(view.marker), "M1");
  ctx.restore();
  ctx.strokeStyle = COLOURS.axis; ctx.strokeRect(MARGIN.left, TRACE_TOP, pw, ph);
}

function drawWaterfall() {
  const canvas = $("waterfall"), [ctx, w, h] = fit(canvas);
  const pw = w - MARGIN.left - MARGIN.right, ph = h - 6, rowH = ph / WATERFALL_ROWS;
  ctx.fillStyle = "#0b0f14"; ctx.fillRect(0, 0, w, h);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(waterfall, MARGIN.left, 0, pw, ph);
  ctx.font = "11px system-ui, sans-serif"; ctx.fillStyle = COLOURS.axis;
  ctx.textAlign = "right"; ctx.textBaseline = "top";
  for (let r = 0; r < rowTimes.length; r += 32) {
    ctx.fillText(rowTimes[r].toFixed(3) + " s", MARGIN.left - 6, r * rowH);
  }
  ctx.save();
  ctx.beginPath(); ctx.rect(MARGIN.left, 0, pw, ph); ctx.clip();
  ctx.setLineDash([4, 3]); ctx.strokeStyle = "#ffffff"; ctx.fillStyle = "#ffffff";
  ctx.textAlign = "left"; ctx.textBaseline = "top";
  for (const a of (view.info && view.info.annotations) || []) {
    let first = -1, last = -1;   // rows whose frame ends inside the annotation
    for (let r = 0; r < rowTimes.length; r++) {
      const t = rowTimes[r];
      if (t >= a.start && (a.end === null || t <= a.end)) { if (first < 0) first = r; last = r; }
    }
    if (first < 0) continue;
    const x0 = a.low === null ? MARGIN.left : xOfFreq(canvas, a.low);
    const x1 = a.high === null ? MARGIN.left + pw : xOfFreq(canvas, a.high);
    ctx.strokeRect(x0, first * rowH, x1 - x0, (last - first + 1) * rowH);
    if (a.label) ctx.fillText(a.label, x0 + 3, first * rowH + 2);
  }
  ctx.restore();
  ctx.strokeStyle = COLOURS.axis; ctx.strokeRect(MARGIN.left, 0, pw, ph);
}

window.addEventListener("resize", scheduleDraw);
