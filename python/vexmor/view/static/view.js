// vexmor view: the analyzer screen. Rows arrive over the WebSocket as binary: a
// float64 header (end time s, first bin Hz, bin step Hz, row number, row length s,
// segments in the row) then two float32 dBFS arrays, the power average and the peak
// of every segment the row covers; everything else is JSON. The server checks every
// control; this page only shows what the server put in force.
"use strict";

const HEADER_DOUBLES = 6;
const DIVS = 10;
const WATERFALL_ROWS = 256;
const PEAK_EXCURSION_DB = 6;
const MARGIN = { left: 70, right: 24 };
const TRACE_TOP = 18, TRACE_BOTTOM = 40;
const COLOURS = { live: "#ffd23f", max: "#ff6b6b", min: "#5ca8ff", grid: "#26323f",
  axis: "#8a98a8", marker: "#ffffff", note: "#d7dee6" };

const $ = (id) => document.getElementById(id);

const view = {
  info: null, controls: null, settings: null, geometry: null, status: null,
  frame: null, peak: null, frameTime: 0, framesReceived: 0, row: null,
  maxHold: null, minHold: null,   // shown when switched on
  maxAll: null, minAll: null,     // over every row analysed since the last change
  marker: null,        // frequency of M1, Hz
  reference: null,     // {freq, level} of the delta reference
  band: null,          // {lo, hi} Hz of the band marker
  selection: null,     // {lo, hi, t0, t1} of the waterfall selection
  rows: [],            // waterfall rows, newest first: {avg, peak, first, step, time, duration}
  dbPerDiv: 10,
  colour: { map: "classic", auto: true, min: -120, max: 0 },
  hover: null, exported: [],
  live: false, recording: null, recordings: [],   // the recording running, those finished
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
    $("gain-label").hidden = !msg.controls.gain;
    showLiveControls(msg);
    const c = msg.capture;
    $("capture").textContent = `${c.name} · ${c.file_type} ${c.sample_type} · ` +
      `${formatSpan(c.fs).replace("Hz", "S/s")} · centre ${formatHz(c.fc, 1)}` +
      (msg.follow ? " · following" : "");
  } else if (msg.type === "state") {
    // a live source's retune changes the geometry after the settings that asked for it
    const changed = !view.settings || ["span", "rbw", "navg", "window", "offset_db", "center"]
      .some((k) => view.settings[k] !== msg.settings[k]) ||
      ["first", "step", "bins"].some((k) => view.geometry[k] !== msg.geometry[k]);
    view.settings = msg.settings; view.geometry = msg.geometry;
    if (changed) resetDisplay();
    showSettings();
    $("error").textContent = "";
  } else if (msg.type === "status") {
    view.status = msg;
    showStatus();
    if (showingOverview()) scheduleDraw();   // the time cursor moves
  } else if (msg.type === "overview") {
    const o = view.overview;
    view.overviewProgress = msg;
    $("overview-note").textContent = msg.error ? `overview: ${msg.error}` :
      msg.done < msg.rows ? `overview ${Math.floor(100 * msg.done / msg.rows)} %` :
      `overview: ${msg.rows} rows of ${formatDuration(msg.length_s / msg.rows)}`;
    if (o) o.length = msg.length_s;
  } else if (msg.type === "recording") {
    if (!msg.active) view.recordings.push(msg);
    showRecording(msg.active ? msg : null, msg.active ? "" :
      `wrote ${msg.name}: ${msg.seconds.toFixed(3)} s, ${msg.lost} samples lost` +
      (msg.why && msg.why !== "stopped" ? ` (${msg.why})` : ""));
  } else if (msg.type === "exported") {
    view.exported.push(msg.name);
    $("export-note").textContent = `wrote ${msg.name}`;
  } else if (msg.type === "error") {
    showError(msg.message);
    showSettings();   // the refused value goes back to what is in force
  }
}

function onFrame(buf) {
  const head = new Float64Array(buf, 0, HEADER_DOUBLES);
  if (head[0] < 0) { onOverviewRows(head, buf); return; }
  ws.send('{"type":"ack"}');
  const g = view.geometry;
  const bins = (buf.byteLength - HEADER_DOUBLES * 8) / 8;
  if (!g || bins !== g.bins || Math.abs(head[1] - g.first) > g.step * 1e-6 ||
      Math.abs(head[2] - g.step) > g.step * 1e-9) return;   // made before the last change
  const avg = new Float32Array(buf, HEADER_DOUBLES * 8, bins);
  const peak = new Float32Array(buf, HEADER_DOUBLES * 8 + 4 * bins, bins);
  view.frame = avg; view.peak = peak; view.frameTime = head[0]; view.framesReceived += 1;
  view.row = { duration: head[4], segments: head[5] };
  for (let i = 0; i < bins; i++) {
    view.maxAll[i] = Math.max(view.maxAll[i], peak[i]);
    view.minAll[i] = Math.min(view.minAll[i], avg[i]);
  }
  pushWaterfallRow({ avg, peak, first: g.first, step: g.step, time: head[0], duration: head[4] });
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
    if (v === undefined) continue;   // a control this source does not have (gain of a file)
    if (v === null) { el.value = "auto"; continue; }   // automatic gain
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
    if (el.tagName === "SELECT") {
      send({ [name]: el.dataset.number !== undefined ? parseFloat(el.value) : el.value });
      return;
    }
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
  const live = view.info && view.info.file_type === "live";
  const words = { none: st.playing ? "playing" : "paused", end: "end of capture",
    eof: live ? "the source ended" : "writer finished",
    waiting: live ? "waiting for samples" : "waiting for the writer" }[st.ending];
  const status = $("status");
  status.dataset.ending = st.ending;
  status.textContent = `${words} · ${st.time.toFixed(3)} s · ${st.samples} samples` +
    (live ? ` · receiving at ${formatHz(st.fc, 1)}` : "") +
    (st.lost ? ` · ${st.lost} samples lost` : "");
  if (view.settings) {
    view.settings.playing = st.playing;
    $("play").textContent = st.playing ? "Pause" : "Play";
  }
  if (live) showRecording(st.recording);
}

// ---- what only a live source has: its rate, and recording; what only a file has -------
function showLiveControls(msg) {
  const live = view.live = msg.capture.file_type === "live";
  for (const el of document.querySelectorAll(".file-only")) el.hidden = live;
  if (live) $("wf-mode").value = "live";
  const rate = msg.controls.rate, select = $("rate");
  $("rate-label").hidden = !rate;
  if (rate) {
    select.replaceChildren(...rate.choices.map((r) => {
      const option = document.createElement("option");
      option.value = String(r); option.textContent = formatSpan(r).replace("Hz", "S/s");
      return option;
    }));
    select.value = String(msg.capture.fs);
  }
  $("record-box").hidden = !live;
  const button = $("record"), can = msg.record || { available: false, why: "" };
  button.disabled = !can.available;
  button.title = can.available ? `record what arrives into ${can.directory}` : can.why;
  if (!can.available) $("record-note").textContent = can.why;   // some browsers hide the title
}

function showRecording(rec, note) {
  view.recording = rec;
  const button = $("record");
  button.textContent = rec ? "Stop" : "Record";
  button.setAttribute("aria-pressed", String(!!rec));
  $("record-readout").textContent = rec ?
    `● ${rec.name} · ${rec.seconds.toFixed(1)} s · ${rec.lost} samples lost` : "";
  if (note !== undefined) $("record-note").textContent = note;
}
$("record").onclick = () => {
  if (ws.readyState === WebSocket.OPEN)
    ws.send(JSON.stringify({ type: "record", on: !view.recording }));
};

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

// The peaks that stand at least `excursion` dB above the lowest point between them
// and the next higher bin (or the edge) on each side: one per signal, not per ripple.
function signalPeaks(v, excursion) {
  const out = [];
  for (let i = 0; i < v.length; i++) {
    if ((i > 0 && v[i - 1] >= v[i]) || (i < v.length - 1 && v[i + 1] > v[i])) continue;
    let left = v[i], right = v[i];
    for (let j = i - 1; j >= 0 && v[j] <= v[i]; j--) left = Math.min(left, v[j]);
    for (let j = i + 1; j < v.length && v[j] <= v[i]; j++) right = Math.min(right, v[j]);
    if (v[i] - Math.max(left, right) >= excursion) out.push(i);
  }
  return out;
}
view.signalPeaks = signalPeaks;

function nextPeak() {   // the highest signal peak below the marker's level
  const v = view.frame;
  if (!v || view.marker === null) return peakSearch();
  const here = binOfFreq(view.marker), level = v[here];
  let best = -1;
  for (const i of signalPeaks(v, PEAK_EXCURSION_DB)) {
    if (i === here || v[i] >= level) continue;
    if (best < 0 || v[i] > v[best]) best = i;
  }
  if (best >= 0) view.marker = freqOfBin(best);
  showMarkers(); scheduleDraw();
}

// channel power, 99 % occupied bandwidth and peak between two frequencies: each bin
// holds the power in one RBW, so the band's power is their sum scaled by step / RBW
function bandMeasure(lo, hi) {
  const v = view.frame, g = view.geometry;
  if (!v) return null;
  const i0 = binOfFreq(Math.min(lo, hi)), i1 = binOfFreq(Math.max(lo, hi));
  const p = [];
  let total = 0, best = i0;
  for (let i = i0; i <= i1; i++) {
    const w = Math.pow(10, v[i] / 10);
    p.push(w); total += w;
    if (v[i] > v[best]) best = i;
  }
  let acc = 0, a = i0, b = i1;
  for (let k = 0; k < p.length; k++) { acc += p[k]; if (acc >= 0.005 * total) { a = i0 + k; break; } }
  acc = 0;
  for (let k = p.length - 1; k >= 0; k--) { acc += p[k]; if (acc >= 0.005 * total) { b = i0 + k; break; } }
  return { power: 10 * Math.log10(total * g.step / g.rbw_effective), obw: (b - a + 1) * g.step,
    peakFreq: freqOfBin(best), peakLevel: v[best], lo: freqOfBin(i0), hi: freqOfBin(i1) };
}
view.bandMeasure = bandMeasure;

function showMarkers() {
  const out = $("marker-readout"), delta = $("delta-readout"), bandOut = $("band-readout");
  if (view.band && view.frame) {
    const m = bandMeasure(view.band.lo, view.band.hi);
    bandOut.dataset.power = String(m.power); bandOut.dataset.obw = String(m.obw);
    bandOut.dataset.peak = String(m.peakFreq);
    bandOut.textContent = `Band ${formatSpan(m.hi - m.lo + view.geometry.step)}: ` +
      `${m.power.toFixed(2)} dBFS · OBW ${formatSpan(m.obw, 4)} · ` +
      `peak ${m.peakLevel.toFixed(1)} dBFS at ${formatHz(m.peakFreq, view.geometry.step)}`;
  } else { bandOut.textContent = ""; delete bandOut.dataset.power; }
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
  view.marker = null; view.reference = null; view.band = null;
  $("delta").setAttribute("aria-pressed", "false");
  showMarkers(); scheduleDraw();
};

// ---- holds: kept over every row since the last change, shown when switched on ---------
function clearHolds() {
  const n = view.geometry ? view.geometry.bins : 0;
  view.maxAll = new Float32Array(n).fill(-Infinity);
  view.minAll = new Float32Array(n).fill(Infinity);
  showHolds();
}
function showHolds() {
  view.maxHold = $("maxhold").checked ? view.maxAll : null;
  view.minHold = $("minhold").checked ? view.minAll : null;
}
$("maxhold").onchange = $("minhold").onchange = () => { showHolds(); scheduleDraw(); };
$("clear-holds").onclick = () => { clearHolds(); scheduleDraw(); };
$("hold-whole").onclick = () => {   // holds over the whole recording: play it all, fast
  $("maxhold").checked = $("minhold").checked = true;
  clearHolds();
  send({ speed: "max", time: 0, playing: true });
};

// ---- waterfall: rows kept with their own geometry, redrawn at the one in force -------
const waterfall = document.createElement("canvas");
const rowTimes = view.rowTimes = [];   // capture time of each waterfall row, newest first
const MAPS = {
  classic: [[0, [0, 0, 24]], [0.3, [0, 40, 150]], [0.55, [0, 170, 200]],
    [0.75, [250, 220, 50]], [0.9, [240, 60, 20]], [1, [255, 255, 255]]],
  viridis: [[0, [68, 1, 84]], [0.25, [59, 82, 139]], [0.5, [33, 145, 140]],
    [0.75, [94, 201, 98]], [1, [253, 231, 37]]],
  grey: [[0, [0, 0, 0]], [1, [255, 255, 255]]],
};
let palette = buildPalette(MAPS.classic);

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
  view.frame = null; view.peak = null; view.overview = null;
  clearHolds();
  if (view.colour.auto) autoRange();
  renderWaterfall();
  scheduleDraw();
}

function rowValues(r) { return $("detector").value === "average" ? r.avg : r.peak; }

// the colour range from the rows on screen: 5th percentile to the highest bin
function autoRange() {
  const sample = [];
  for (const r of view.rows.slice(0, 64)) {
    const v = rowValues(r), stride = Math.max(1, Math.floor(v.length / 256));
    for (let i = 0; i < v.length; i += stride) sample.push(v[i]);
  }
  if (sample.length < 16) return false;
  sample.sort((a, b) => a - b);
  const lo = sample[Math.floor(0.05 * sample.length)], hi = sample[sample.length - 1];
  const min = Math.floor(lo / 5) * 5 - 5, max = Math.max(min + 10, Math.ceil(hi / 5) * 5 + 5);
  const changed = min !== view.colour.min || max !== view.colour.max;
  view.colour.min = min; view.colour.max = max;
  $("colour-min").value = String(min); $("colour-max").value = String(max);
  return changed;
}

// image columns: one per bin up to MAX_COLUMNS, beyond that each column the
// strongest of the bins it covers (so a narrow signal never falls between pixels)
const MAX_COLUMNS = 2048;
function columns() { return Math.min(view.geometry.bins, MAX_COLUMNS); }

function paintRow(image, y, r) {
  const g = view.geometry, v = rowValues(r), range = view.colour.max - view.colour.min;
  const w = image.width, perColumn = g.bins / w;
  for (let c = 0; c < w; c++) {
    const fLo = g.first + (c * perColumn - 0.5) * g.step, fHi = g.first + ((c + 1) * perColumn - 0.5) * g.step;
    let j0 = Math.round((fLo - r.first) / r.step + 1e-6), j1 = Math.round((fHi - r.first) / r.step + 1e-6);
    if (j1 <= j0) j1 = j0 + 1;
    j0 = Math.max(0, j0); j1 = Math.min(v.length, j1);
    const o = 4 * (y * w + c);
    if (j1 <= j0) { image.data[o + 3] = 0; continue; }
    let best = v[j0];
    for (let j = j0 + 1; j < j1; j++) if (v[j] > best) best = v[j];
    const u = Math.max(0, Math.min(255, Math.round((best - view.colour.min) / range * 255)));
    image.data[o] = palette[3 * u]; image.data[o + 1] = palette[3 * u + 1];
    image.data[o + 2] = palette[3 * u + 2]; image.data[o + 3] = 255;
  }
}

function renderWaterfall() {
  if (!view.geometry) return;
  renderOverview();
  waterfall.width = columns(); waterfall.height = WATERFALL_ROWS;
  const ctx = waterfall.getContext("2d");
  const image = ctx.createImageData(columns(), WATERFALL_ROWS);
  view.rows.forEach((r, y) => paintRow(image, y, r));
  ctx.putImageData(image, 0, 0);
}

function pushWaterfallRow(r) {
  view.rows.unshift(r);
  rowTimes.unshift(r.time);
  if (view.rows.length > WATERFALL_ROWS) { view.rows.pop(); rowTimes.pop(); }
  if (view.colour.auto && (view.rows.length <= 8 || view.framesReceived % 30 === 0) &&
      autoRange()) { renderWaterfall(); return; }
  const ctx = waterfall.getContext("2d");
  ctx.drawImage(waterfall, 0, 1);
  const image = ctx.createImageData(columns(), 1);
  paintRow(image, 0, r);
  ctx.putImageData(image, 0, 0);
}

// ---- the overview: the whole recording at the geometry in force ---------------------
const overviewCanvas = document.createElement("canvas");
function onOverviewRows(head, buf) {
  const g = view.geometry, [, first, count, rows, f0, step] = head;
  if (!g || Math.abs(f0 - g.first) > g.step * 1e-6 || Math.abs(step - g.step) > g.step * 1e-9) return;
  let o = view.overview;
  if (!o || o.rows !== rows || o.first !== f0 || o.step !== step || first === 0) {
    o = view.overview = { rows, first: f0, step, bins: g.bins, done: 0, length: o ? o.length : 0,
      avg: new Float32Array(rows * g.bins).fill(-Infinity), peak: new Float32Array(rows * g.bins).fill(-Infinity) };
  }
  const n = count * g.bins, off = HEADER_DOUBLES * 8;
  o.avg.set(new Float32Array(buf, off, n), first * g.bins);
  o.peak.set(new Float32Array(buf, off + 4 * n, n), first * g.bins);
  o.done = first + count;
  renderOverview();
  scheduleDraw();
}

function renderOverview() {
  const o = view.overview;
  if (!o) return;
  overviewCanvas.width = columns(); overviewCanvas.height = o.rows;
  const ctx = overviewCanvas.getContext("2d"), image = ctx.createImageData(columns(), o.rows);
  const values = $("detector").value === "average" ? o.avg : o.peak;
  for (let r = 0; r < o.done; r++)
    paintRow(image, r, { avg: values.subarray(r * o.bins, (r + 1) * o.bins),
      peak: values.subarray(r * o.bins, (r + 1) * o.bins), first: o.first, step: o.step });
  ctx.putImageData(image, 0, 0);
}

function showingOverview() { return $("wf-mode").value === "overview" && view.overview; }

// the part of the recording the overview shows: shift-wheel zooms it, page keys scroll
view.overviewWindow = null;
function overviewWindow() {
  const length = view.status.samples / view.info.fs, w = view.overviewWindow;
  if (!w) return { t0: 0, t1: length, length };
  return { t0: Math.max(0, w.t0), t1: Math.min(length, w.t1), length };
}
function zoomTime(factor, about) {
  const { t0, t1, length } = overviewWindow(), o = view.overview;
  const shortest = 4 * length / o.rows;
  let span = Math.max(shortest, Math.min(length, (t1 - t0) * factor));
  let a = about - (about - t0) * span / (t1 - t0);
  a = Math.max(0, Math.min(length - span, a));
  view.overviewWindow = { t0: a, t1: a + span };
  scheduleDraw();
}
function scrollTime(fraction) {
  const { t0, t1, length } = overviewWindow(), span = t1 - t0;
  const a = Math.max(0, Math.min(length - span, t0 + fraction * span));
  view.overviewWindow = { t0: a, t1: a + span };
  scheduleDraw();
}
function timeOfY(canvas, y) {
  const { t0, t1 } = overviewWindow();
  return t0 + y / (canvas.clientHeight - 6) * (t1 - t0);
}
$("wf-mode").onchange = () => scheduleDraw();

// ---- display controls ------------------------------------------------------------------
$("colour-map").onchange = () => {
  view.colour.map = $("colour-map").value;
  palette = buildPalette(MAPS[view.colour.map]);
  renderWaterfall(); scheduleDraw();
};
$("detector").onchange = () => { if (view.colour.auto) autoRange(); renderWaterfall(); scheduleDraw(); };
$("colour-auto").onchange = () => {
  view.colour.auto = $("colour-auto").checked;
  if (view.colour.auto) autoRange();
  renderWaterfall(); scheduleDraw();
};
for (const id of ["colour-min", "colour-max"]) {
  $(id).addEventListener("change", () => {
    const lo = parseFloat($("colour-min").value), hi = parseFloat($("colour-max").value);
    if (!(hi > lo)) { showError("colour range: the top must be above the bottom"); return; }
    view.colour.auto = false; $("colour-auto").checked = false;
    view.colour.min = lo; view.colour.max = hi;
    renderWaterfall(); scheduleDraw();
  });
}
$("dbdiv").onchange = () => { view.dbPerDiv = parseFloat($("dbdiv").value); scheduleDraw(); };

// ---- pointer: hover readout, markers, band, retune, pan, zoom, selection -------------
// keeps the shown band inside the capture's band; `from`, a centre already outside
// that range (a click may tune there), may stay but the band never moves further out
function clampCenter(center, span, from) {
  const lim = view.controls.center, half = Math.min(span, lim.max - lim.min) / 2;
  let lo = lim.min + half, hi = lim.max - half;
  if (from !== undefined) { lo = Math.min(lo, from); hi = Math.max(hi, from); }
  return Math.max(lo, Math.min(hi, center));
}
view.clampCenter = clampCenter;

function zoom(factor, about) {
  if (!view.settings) return;
  const s = view.settings, lim = view.controls.span;
  const span = Math.max(lim.min, Math.min(lim.max, s.span * factor));
  if (span === s.span) return;
  const k = span / s.span, b = band();
  const anchor = about === undefined ? s.center : about;
  const lo = anchor - (anchor - b.lo) * k, hi = anchor + (b.hi - anchor) * k;
  const fsOut = Math.min(view.info.fs, 1.28 * span);
  const rbw = Math.max(fsOut / 16384, Math.min(fsOut / 16, s.rbw * k));
  send({ span, rbw, center: clampCenter((lo + hi) / 2, span) });
}

function pan(hz) {
  const s = view.settings;
  if (s) send({ center: clampCenter(s.center + hz, s.span, s.center) });
}

function rowAtY(canvas, y) {
  const ph = canvas.clientHeight - 6, r = Math.floor(y / (ph / WATERFALL_ROWS));
  return r >= 0 && r < view.rows.length ? r : -1;
}

function hover(canvas, e) {
  if (!view.geometry) return;
  const f = freqOfBin(binOfFreq(freqOfX(canvas, e.offsetX)));
  let level = null, time = null;
  if (canvas.id === "trace") { level = view.frame ? view.frame[binOfFreq(f)] : null; time = view.frameTime; }
  else if (showingOverview()) {
    const o = view.overview, length = view.status.samples / view.info.fs;
    const r = Math.floor(timeOfY(canvas, e.offsetY) / length * o.rows);
    if (r >= 0 && r < o.done) {
      const v = $("detector").value === "average" ? o.avg : o.peak;
      time = (r + 0.5) / o.rows * length;
      level = v[r * o.bins + binOfFreq(f)];
    }
  } else {
    const r = rowAtY(canvas, e.offsetY);
    if (r >= 0) {
      const row = view.rows[r], j = Math.round((f - row.first) / row.step), v = rowValues(row);
      time = row.time; level = j >= 0 && j < v.length ? v[j] : null;
    }
  }
  view.hover = { freq: f, time, level };
  const out = $("hover-readout");
  out.dataset.freq = String(f); out.dataset.level = String(level); out.dataset.time = String(time);
  out.textContent = `${formatHz(f, view.geometry.step)}` +
    (time !== null ? ` · ${time.toFixed(3)} s` : "") +
    (level !== null ? ` · ${level.toFixed(2)} dBFS` : "");
}

let drag = null;
const wfCanvas = $("waterfall"), traceCanvas = $("trace");
wfCanvas.addEventListener("pointerdown", (e) => {
  drag = { x: e.offsetX, y: e.offsetY, select: e.shiftKey };
  wfCanvas.setPointerCapture(e.pointerId);
});
wfCanvas.addEventListener("pointermove", (e) => {
  hover(wfCanvas, e);
  if (drag && drag.select) { drag.x1 = e.offsetX; drag.y1 = e.offsetY; scheduleDraw(); }
});
wfCanvas.addEventListener("pointerup", (e) => {
  if (!drag || !view.geometry) return;
  const d = drag, dx = e.offsetX - d.x;
  drag = null;
  if (d.select && showingOverview()) {   // in the overview the times are the recording's
    const ta = timeOfY(wfCanvas, Math.min(d.y, e.offsetY)), tb = timeOfY(wfCanvas, Math.max(d.y, e.offsetY));
    const f0 = freqOfX(wfCanvas, Math.min(d.x, e.offsetX)), f1 = freqOfX(wfCanvas, Math.max(d.x, e.offsetX));
    if (tb > ta && f1 > f0) view.selection = { lo: f0, hi: f1, t0: Math.max(0, ta), t1: tb };
    showSelection(); scheduleDraw();
    return;
  }
  if (d.select) {   // time x band selection for export
    const r0 = rowAtY(wfCanvas, Math.min(d.y, e.offsetY)), r1 = rowAtY(wfCanvas, Math.max(d.y, e.offsetY));
    const newest = r0 < 0 ? 0 : r0, oldest = r1 < 0 ? view.rows.length - 1 : r1;
    if (oldest < 0) return;
    const f0 = freqOfX(wfCanvas, Math.min(d.x, e.offsetX)), f1 = freqOfX(wfCanvas, Math.max(d.x, e.offsetX));
    const older = view.rows[oldest];
    view.selection = { lo: f0, hi: f1, t0: older.time - older.duration, t1: view.rows[newest].time };
    showSelection(); scheduleDraw();
    return;
  }
  if (Math.abs(dx) < 4 && showingOverview()) {   // a time in the recording: the trace shows it
    const length = view.status.samples / view.info.fs;
    send({ playing: false, time: Math.max(0, Math.min(length, timeOfY(wfCanvas, e.offsetY))) });
  } else if (Math.abs(dx) < 4) send({ center: freqOfBin(binOfFreq(freqOfX(wfCanvas, e.offsetX))) });
  else {
    const b = band();
    pan(-dx / plotWidth(wfCanvas) * (b.hi - b.lo));
  }
});
traceCanvas.addEventListener("pointerdown", (e) => {
  drag = { x: e.offsetX, trace: true };
  traceCanvas.setPointerCapture(e.pointerId);
});
traceCanvas.addEventListener("pointermove", (e) => {
  hover(traceCanvas, e);
  if (drag && drag.trace && Math.abs(e.offsetX - drag.x) >= 4) {
    view.band = { lo: freqOfX(traceCanvas, drag.x), hi: freqOfX(traceCanvas, e.offsetX) };
    showMarkers(); scheduleDraw();
  }
});
traceCanvas.addEventListener("pointerup", (e) => {
  if (!drag || !view.geometry) return;
  const d = drag;
  drag = null;
  if (Math.abs(e.offsetX - d.x) >= 4) {   // a band marker over the dragged span
    const a = freqOfX(traceCanvas, d.x), b = freqOfX(traceCanvas, e.offsetX);
    view.band = { lo: Math.min(a, b), hi: Math.max(a, b) };
  } else view.marker = freqOfBin(binOfFreq(freqOfX(traceCanvas, e.offsetX)));
  showMarkers(); scheduleDraw();
});
for (const c of [wfCanvas, traceCanvas]) {
  c.addEventListener("wheel", (e) => {
    e.preventDefault();
    // browsers turn a shifted wheel sideways: either axis zooms time
    if (e.shiftKey && c === wfCanvas && showingOverview()) zoomTime((e.deltaY || e.deltaX) < 0 ? 0.5 : 2, timeOfY(c, e.offsetY));
    else zoom(e.deltaY < 0 ? 0.5 : 2, freqOfX(c, e.offsetX));
  }, { passive: false });
  c.addEventListener("pointerleave", () => { view.hover = null; $("hover-readout").textContent = ""; });
}

// ---- exports: the server names and writes the files; the page only asks -------------
function showSelection() {
  const s = view.selection, out = $("selection-readout");
  $("export-slice").disabled = !s;
  out.textContent = s ? `${formatHz(s.lo, view.geometry.step)} … ${formatHz(s.hi, view.geometry.step)}` +
    ` · ${s.t0.toFixed(3)} … ${s.t1.toFixed(3)} s` : "shift-drag on the waterfall";
}
$("export-slice").onclick = () => {
  const s = view.selection;
  if (s && ws.readyState === WebSocket.OPEN)
    ws.send(JSON.stringify({ type: "export", what: "slice", start: Math.max(0, s.t0), end: s.t1, low: s.lo, high: s.hi }));
};
$("export-trace").onclick = () => {
  if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "export", what: "trace" }));
};

// ---- keyboard --------------------------------------------------------------------------
document.addEventListener("keydown", (e) => {
  if (e.target.tagName === "INPUT" || e.target.tagName === "SELECT" || e.ctrlKey || e.metaKey || e.altKey) return;
  if (!view.settings) return;
  const span = view.settings.span;
  const keys = {
    ArrowLeft: () => pan(-span / 10), ArrowRight: () => pan(span / 10),
    ArrowUp: () => stepTime(1), ArrowDown: () => stepTime(-1),
    "+": () => zoom(0.5), "=": () => zoom(0.5), "-": () => zoom(2),
    " ": () => send({ playing: !view.settings.playing }),
    m: peakSearch, p: nextPeak,
    PageUp: () => { if (showingOverview()) scrollTime(-0.5); },
    PageDown: () => { if (showingOverview()) scrollTime(0.5); },
    Home: () => { view.overviewWindow = null; scheduleDraw(); },
    h: () => { const on = !$("maxhold").checked; $("maxhold").checked = on; $("minhold").checked = on; showHolds(); scheduleDraw(); },
    "?": () => { $("help").hidden = !$("help").hidden; },
    Escape: () => { $("help").hidden = true; },
  };
  const act = keys[e.key];
  if (act) { e.preventDefault(); act(); }
});
$("help").onclick = () => { $("help").hidden = true; };
$("help-button").onclick = () => { $("help").hidden = !$("help").hidden; };

function stepTime(rows) {   // one row of the last length forward or back, paused
  if (!view.status || !view.row || view.live) return;   // a stream has no past to step to
  const t = Math.max(0, Math.min(view.status.samples / view.info.fs, view.status.time + rows * view.row.duration));
  send({ playing: false, time: t });
}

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

function formatDuration(s) { return s >= 1 ? s.toFixed(2) + " s" : s >= 1e-3 ? (s * 1e3).toFixed(1) + " ms" : (s * 1e6).toFixed(0) + " µs"; }

function drawTrace() {
  const canvas = $("trace"), [ctx, w, h] = fit(canvas);
  const pw = w - MARGIN.left - MARGIN.right, ph = h - TRACE_TOP - TRACE_BOTTOM;
  const top = view.settings.ref_level, bottom = top - view.dbPerDiv * DIVS;
  const y = (db) => TRACE_TOP + (top - db) / (top - bottom) * ph;
  ctx.fillStyle = "#0b0f14"; ctx.fillRect(0, 0, w, h);
  ctx.font = "11px system-ui, sans-serif"; ctx.lineWidth = 1;
  ctx.strokeStyle = COLOURS.grid; ctx.fillStyle = COLOURS.axis;
  ctx.textAlign = "right"; ctx.textBaseline = "middle";
  for (let d = 0; d <= DIVS; d++) {
    const yy = TRACE_TOP + d * ph / DIVS;
    ctx.beginPath(); ctx.moveTo(MARGIN.left, yy); ctx.lineTo(MARGIN.left + pw, yy); ctx.stroke();
    ctx.fillText(+(top - d * view.dbPerDiv).toFixed(1) + "", MARGIN.left - 6, yy);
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
  ctx.fillText(`Ref ${top} dBFS · ${view.dbPerDiv} dB/div`, MARGIN.left, 3);
  ctx.fillText(`Centre ${formatHz(s.center, g.step)}`, MARGIN.left, TRACE_TOP + ph + 20);
  ctx.textAlign = "center";
  if (view.row) {
    const rowText = `row = ${formatDuration(view.row.duration)}, ${view.row.segments} segment` +
      (view.row.segments === 1 ? "" : "s");
    ctx.fillText(rowText, MARGIN.left + pw / 2, 3);
    $("row-note").textContent = rowText;
  }
  ctx.textAlign = "right";
  ctx.fillText(`RBW ${formatSpan(g.rbw_effective)} · ${s.window} · avg ${s.navg}`, MARGIN.left + pw, 3);
  ctx.fillText(`Span ${formatSpan(s.span)}`, MARGIN.left + pw, TRACE_TOP + ph + 20);
  ctx.textAlign = "left";
  ctx.fillText("dBFS", 4, 3);

  ctx.save();
  ctx.beginPath(); ctx.rect(MARGIN.left, TRACE_TOP, pw, ph); ctx.clip();
  if (view.band) {
    const x0 = xOfFreq(canvas, view.band.lo), x1 = xOfFreq(canvas, view.band.hi);
    ctx.fillStyle = "rgba(92, 168, 255, 0.15)"; ctx.fillRect(x0, TRACE_TOP, x1 - x0, ph);
  }
  const clampY = (db) => y(Math.max(bottom - 10, Math.min(top + 10, db)));
  const line = (values, colour) => {
    if (!values) return;
    ctx.strokeStyle = colour; ctx.beginPath();
    if (values.length <= 2 * pw) {
      for (let i = 0; i < values.length; i++) {
        const x = xOfFreq(canvas, freqOfBin(i));
        if (i) ctx.lineTo(x, clampY(values[i])); else ctx.moveTo(x, clampY(values[i]));
      }
    } else {   // more bins than pixels: each pixel column spans its bins' lowest to highest
      const perPixel = values.length / pw;
      for (let px = 0; px < pw; px++) {
        const i0 = Math.floor(px * perPixel), i1 = Math.min(values.length, Math.floor((px + 1) * perPixel));
        let lo = values[i0], hi = values[i0];
        for (let i = i0 + 1; i < i1; i++) { if (values[i] < lo) lo = values[i]; if (values[i] > hi) hi = values[i]; }
        const x = MARGIN.left + px + 0.5;
        if (px) ctx.lineTo(x, clampY(hi)); else ctx.moveTo(x, clampY(hi));
        ctx.lineTo(x, clampY(lo));
      }
    }
    ctx.stroke();
  };
  line(view.minHold, COLOURS.min);
  line(view.maxHold, COLOURS.max);
  line(view.frame, COLOURS.live);
  const placed = [];   // label boxes already drawn: a new one moves up until it is clear
  const mark = (f, level, label) => {
    const x = xOfFreq(canvas, f), yy = y(level);
    ctx.fillStyle = COLOURS.marker; ctx.beginPath();
    ctx.moveTo(x, yy - 7); ctx.lineTo(x + 5, yy - 12); ctx.lineTo(x - 5, yy - 12);
    ctx.closePath(); ctx.fill();
    const width = ctx.measureText(label).width + 4;
    let ty = yy - 10;
    const hits = (b) => x + 7 < b.x + b.w && b.x < x + 7 + width && Math.abs(ty - b.y) < 13;
    while (placed.some(hits)) ty -= 13;
    placed.push({ x: x + 7, y: ty, w: width });
    ctx.textAlign = "left"; ctx.textBaseline = "middle"; ctx.fillText(label, x + 7, ty);
  };
  view.labelBoxes = placed;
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
  ctx.font = "11px system-ui, sans-serif"; ctx.fillStyle = COLOURS.axis;
  ctx.textAlign = "right"; ctx.textBaseline = "top";
  if (showingOverview()) {
    const { t0, t1, length } = overviewWindow(), o = view.overview;
    const r0 = t0 / length * o.rows, r1 = t1 / length * o.rows;
    ctx.drawImage(overviewCanvas, 0, r0, overviewCanvas.width, Math.max(1e-3, r1 - r0),
      MARGIN.left, 0, pw, ph);
    for (let k = 0; k < 8; k++) ctx.fillText((t0 + k / 8 * (t1 - t0)).toFixed(3) + " s", MARGIN.left - 6, k * ph / 8);
    const y = (view.status.time - t0) / (t1 - t0) * ph;   // the time cursor: where the trace is
    ctx.strokeStyle = COLOURS.live; ctx.beginPath();
    ctx.moveTo(MARGIN.left, y); ctx.lineTo(MARGIN.left + pw, y); ctx.stroke();
    view.timeCursorY = y;
  } else {
    ctx.drawImage(waterfall, MARGIN.left, 0, pw, ph);
    for (let r = 0; r < rowTimes.length; r += 32) {
      ctx.fillText(rowTimes[r].toFixed(3) + " s", MARGIN.left - 6, r * rowH);
    }
  }
  // the colour bar, its dB labels inside the margin on the right
  const barX = w - MARGIN.right + 6, barW = MARGIN.right - 10;
  for (let k = 0; k < 64; k++) {
    const u = Math.round((63 - k) / 63 * 255);
    ctx.fillStyle = `rgb(${palette[3 * u]},${palette[3 * u + 1]},${palette[3 * u + 2]})`;
    ctx.fillRect(barX, k * ph / 64, barW, ph / 64 + 1);
  }
  $("colour-bar-labels").textContent = `${view.colour.max} dBFS … ${view.colour.min} dBFS`;
  ctx.fillStyle = COLOURS.note; ctx.textAlign = "right";
  ctx.fillText(`${view.colour.max} dB`, barX - 3, 2);
  ctx.textBaseline = "bottom";
  ctx.fillText(`${view.colour.min} dB`, barX - 3, ph);
  ctx.save();
  ctx.beginPath(); ctx.rect(MARGIN.left, 0, pw, ph); ctx.clip();
  ctx.setLineDash([4, 3]); ctx.strokeStyle = "#ffffff"; ctx.fillStyle = "#ffffff";
  ctx.textAlign = "left"; ctx.textBaseline = "top";
  const whole = showingOverview() ? overviewWindow() : null;
  for (const a of (view.info && view.info.annotations) || []) {
    if (whole) {   // the overview's time axis is the recording's
      const x0 = a.low === null ? MARGIN.left : xOfFreq(canvas, a.low);
      const x1 = a.high === null ? MARGIN.left + pw : xOfFreq(canvas, a.high);
      const span = whole.t1 - whole.t0;
      const y0 = (a.start - whole.t0) / span * ph, y1 = ((a.end === null ? whole.length : a.end) - whole.t0) / span * ph;
      ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
      if (a.label) ctx.fillText(a.label, x0 + 3, y0 + 2);
      continue;
    }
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
  const sel = view.selection;
  if (sel && whole) {
    const span = whole.t1 - whole.t0;
    ctx.strokeStyle = COLOURS.live;
    const x0 = xOfFreq(canvas, sel.lo), x1 = xOfFreq(canvas, sel.hi);
    ctx.strokeRect(x0, (sel.t0 - whole.t0) / span * ph, x1 - x0, (sel.t1 - sel.t0) / span * ph);
  } else if (sel) {
    let first = -1, last = -1;
    for (let r = 0; r < rowTimes.length; r++) {
      if (rowTimes[r] > sel.t0 && rowTimes[r] <= sel.t1 + 1e-9) { if (first < 0) first = r; last = r; }
    }
    if (first >= 0) {
      ctx.strokeStyle = COLOURS.live;
      const x0 = xOfFreq(canvas, sel.lo), x1 = xOfFreq(canvas, sel.hi);
      ctx.strokeRect(x0, first * rowH, x1 - x0, (last - first + 1) * rowH);
    }
  }
  ctx.restore();
  ctx.strokeStyle = COLOURS.axis; ctx.strokeRect(MARGIN.left, 0, pw, ph);
}

window.addEventListener("resize", scheduleDraw);
showSelection();
