// The demo page: connect, scan, load a plug-in, play a tone, a file or the
// microphone through it, move its parameters, keep presets in the browser,
// and come back from a crash with the last saved settings.
import { BridgeClient, PluginNode } from '../index.js';

// Opened by the launcher, the address ends in #kelp-bridge-code=PORT:CODE:
// fromLocation() takes it out of the address bar and the history entry at
// once, before anything else on the page runs, and connects with it.
const handedOff = BridgeClient.fromLocation();

const $ = (id) => document.getElementById(id);

let client = null;
let instance = null;
let context = null;
let audio = null; // what plays: {node, gain, stop()}
let lastStateTimer = 0;

// --- messages ---------------------------------------------------------------

function status(text) {
  $('status').textContent = text;
}

function problem(text) {
  $('problem').textContent = text;
  $('problem').hidden = !text;
}

function failed(error) {
  problem(error?.message ?? String(error));
}

// --- connecting -------------------------------------------------------------

// Shown when no bridge answers: the link asks the installed launcher to
// start one and open this page connected.
function offerLaunch(show) {
  $('launch').hidden = !show;
  if (show) $('launch-link').href = BridgeClient.launchLink(location.href);
}

// open: a function that gives the promise of a connected client.
async function connect(open) {
  problem('');
  offerLaunch(false);
  status('Connecting…');
  try {
    client = await open();
  } catch (e) {
    client = null;
    status('Not connected.');
    if (e?.code !== 'no-hand-off') failed(e);
    offerLaunch(e?.code === 'no-hand-off' || e?.code === 'not-running');
    return;
  }
  client.addEventListener('close', (e) => {
    stopAudio();
    client = null;
    instance = null;
    $('plugins-section').hidden = true;
    $('instance-section').hidden = true;
    $('crash').hidden = true;
    $('disconnect').hidden = true;
    $('connect').hidden = false;
    status('Not connected.');
    if (e.detail.error) problem(`The connection to the bridge closed: ${e.detail.error.message}`);
  });
  const c = client.capabilities;
  status(`Connected to the bridge ${c.version} on ${c.platform} (formats: ${c.formats.join(', ')}; ` +
    `editor windows ${c.editors ? 'available' : 'not available'}).`);
  $('connect').hidden = true;
  $('disconnect').hidden = false;
  $('plugins-section').hidden = false;
  showList(await client.list());
}

$('connect-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const port = Number($('port').value.trim());
  const token = $('token').value.trim();
  connect(() => BridgeClient.connect({ port, token }));
});

$('disconnect').addEventListener('click', () => {
  stopAudio();
  client?.close();
});

// --- the list ---------------------------------------------------------------

function cell(row, text) {
  const td = row.insertCell();
  td.textContent = text;
  return td;
}

// "2/2", input channels then output; a count the bridge could not learn is
// left out rather than guessed, so a plug-in that told neither shows nothing.
function channels(p) {
  const count = (n) => (Number.isInteger(n) ? String(n) : '?');
  return p.inputs === undefined && p.outputs === undefined ? '' : `${count(p.inputs)}/${count(p.outputs)}`;
}

function showList(result) {
  const body = $('plugins').tBodies[0];
  body.replaceChildren();
  for (const p of result.plugins) {
    const row = body.insertRow();
    row.dataset.uid = p.uid;
    cell(row, p.name);
    cell(row, p.vendor);
    cell(row, p.format);
    cell(row, channels(p));
    cell(row, p.category);
    cell(row, p.version);
    cell(row, p.hasEditor ? 'yes' : 'no');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Load';
    button.className = 'load';
    button.addEventListener('click', () => load(p).catch(failed));
    row.insertCell().append(button);
  }
  $('failures').replaceChildren(
    ...result.failures.map((f) => Object.assign(document.createElement('li'), { textContent: `${f.path}: ${f.error}` })),
  );
  $('scan-text').textContent = result.scannedAt
    ? `${result.plugins.length} plug-ins, scanned ${new Date(result.scannedAt).toLocaleString()}.`
    : 'Not scanned yet.';
}

$('scan').addEventListener('click', async () => {
  const bar = $('scan-progress');
  const onProgress = (e) => {
    bar.max = e.detail.total;
    bar.value = e.detail.done;
    $('scan-text').textContent = `${e.detail.done} of ${e.detail.total}: ${e.detail.path.split('/').pop()}`;
  };
  bar.hidden = false;
  bar.removeAttribute('value'); // indeterminate until the first module is done
  $('scan').disabled = true;
  client.addEventListener('scanProgress', onProgress);
  try {
    showList(await client.scan({ force: $('force').checked }));
  } catch (e) {
    failed(e);
  } finally {
    client?.removeEventListener('scanProgress', onProgress);
    $('scan').disabled = false;
    bar.hidden = true;
  }
});

// --- saved settings -----------------------------------------------------------

const key = (kind, d) => `kelp-demo:${kind}:${d.format}:${d.uid}`;

function presets(d) {
  try {
    return JSON.parse(localStorage.getItem(key('presets', d)) ?? '{}');
  } catch {
    return {};
  }
}

function showPresets() {
  const all = presets(instance.descriptor);
  $('presets').replaceChildren(...Object.keys(all).sort().map((name) => new Option(name, name)));
}

// The settings a Reload after a crash brings back: saved a moment after every change.
async function saveLastState() {
  const inst = instance;
  if (!inst || inst.crashed) return;
  try {
    localStorage.setItem(key('last', inst.descriptor), await inst.getState());
  } catch {
    /* a crash in between: the previous save stays */
  }
}

function saveLastStateSoon() {
  clearTimeout(lastStateTimer);
  lastStateTimer = setTimeout(saveLastState, 300);
}

$('preset-save').addEventListener('click', async () => {
  const name = $('preset-name').value.trim() || new Date().toLocaleString();
  try {
    const state = await instance.getState();
    const all = presets(instance.descriptor);
    all[name] = state;
    localStorage.setItem(key('presets', instance.descriptor), JSON.stringify(all));
    localStorage.setItem(key('last', instance.descriptor), state);
    showPresets();
    $('presets').value = name;
  } catch (e) {
    failed(e);
  }
});

$('preset-restore').addEventListener('click', async () => {
  const state = presets(instance.descriptor)[$('presets').value];
  if (!state) return;
  try {
    await instance.setState(state);
    localStorage.setItem(key('last', instance.descriptor), state);
    await showParams();
    showFigures();
  } catch (e) {
    failed(e);
  }
});

$('preset-delete').addEventListener('click', () => {
  const all = presets(instance.descriptor);
  delete all[$('presets').value];
  localStorage.setItem(key('presets', instance.descriptor), JSON.stringify(all));
  showPresets();
});

// --- the plug-in --------------------------------------------------------------

async function load(descriptor) {
  problem('');
  const wasPlaying = audio !== null;
  stopAudio();
  if (instance && !instance.unloaded) await instance.unload().catch(() => {});
  context ??= new AudioContext({ latencyHint: 'interactive' });
  status(`Loading ${descriptor.name}…`);
  const loaded = await client.load(descriptor, {
    sampleRate: context.sampleRate,
    channels: Number($('channels').value),
    maxBlock: 2048,
  });
  await attach(loaded);
  status(`Loaded ${descriptor.name}.`);
  if (wasPlaying) await startAudio();
}

async function attach(inst) {
  instance = inst;
  inst.addEventListener('crashed', (e) => {
    if (inst !== instance) return;
    stopAudio();
    $('crash-text').textContent = `${inst.name} stopped: ${e.detail.error}`;
    $('crash').hidden = false;
  });
  inst.addEventListener('paramChanged', (e) => {
    if (inst === instance) showParamValue(String(e.detail.param), e.detail.value);
  });
  inst.addEventListener('latencyChanged', showFigures);
  inst.addEventListener('editorClosed', () => status(`The editor of ${inst.name} was closed.`));
  $('instance-name').textContent = inst.name;
  $('instance-info').textContent = `${inst.vendor} · ${inst.descriptor.format} · ${inst.channels} ` +
    `${inst.channels === 1 ? 'channel' : 'channels'} · ${inst.sampleRate} Hz · instance ${inst.id}`;
  $('editor').hidden = !(client.editors && inst.descriptor.hasEditor);
  $('instance-section').hidden = false;
  $('crash').hidden = true;
  await showParams();
  showPresets();
  showFigures();
  saveLastState();
}

$('reload').addEventListener('click', async () => {
  const old = instance;
  $('reload').disabled = true;
  try {
    const state = localStorage.getItem(key('last', old.descriptor)) ?? undefined;
    await attach(await old.reload({ state }));
    status(`Reloaded ${old.name}${state ? ' with its last saved settings' : ''}.`);
    await startAudio();
  } catch (e) {
    failed(e);
  } finally {
    $('reload').disabled = false;
  }
});

$('unload').addEventListener('click', async () => {
  stopAudio();
  const inst = instance;
  instance = null;
  $('instance-section').hidden = true;
  $('crash').hidden = true;
  await inst?.unload().catch(() => {});
});

$('editor').addEventListener('click', () => {
  const inst = instance;
  inst.openEditor().then(() => status(`The editor of ${inst.name} is open.`), failed);
});

// --- parameters ---------------------------------------------------------------

const sliders = new Map(); // parameter id -> {input, text, units, pending, busy}

function showParamValue(id, value, text) {
  const s = sliders.get(id);
  if (!s) return;
  if (value !== undefined) s.input.value = value;
  // The plug-in's own text when the bridge gives one, else the normalised value.
  const shown = text || Number(s.input.value).toFixed(3);
  s.text.textContent = s.units ? `${shown} ${s.units}` : shown;
}

async function showParams() {
  const [info, values] = await Promise.all([instance.getParameterInfo(), instance.getParameterValues()]);
  const box = $('params');
  box.replaceChildren();
  sliders.clear();
  for (const p of Object.values(info)) {
    const row = document.createElement('div');
    row.className = 'param';
    row.dataset.param = p.id;
    const label = document.createElement('label');
    label.textContent = p.label;
    const input = Object.assign(document.createElement('input'), {
      type: 'range', min: 0, max: 1, step: p.steps > 0 ? 1 / p.steps : 0.001,
    });
    label.htmlFor = input.id = `param-${p.id}`;
    const text = document.createElement('output');
    row.append(label, input, text);
    box.append(row);
    const slider = { input, text, units: p.units.trim(), pending: null, busy: false };
    sliders.set(p.id, slider);
    showParamValue(p.id, values[p.id]?.value ?? p.defaultValue, values[p.id]?.text);
    input.addEventListener('input', () => setParam(p.id, Number(input.value)));
  }
}

// One change per parameter on its way at a time; the newest waits and wins.
async function setParam(id, value) {
  const s = sliders.get(id);
  s.pending = value;
  if (s.busy) return;
  s.busy = true;
  const inst = instance;
  try {
    while (s.pending !== null) {
      const v = s.pending;
      s.pending = null;
      await inst.setParameterValues({ [id]: v });
    }
    const now = await inst.getParameterValues(true, id);
    if (inst === instance && s.pending === null) showParamValue(id, undefined, now[id]?.text);
    saveLastStateSoon();
  } catch (e) {
    failed(e);
  } finally {
    s.busy = false;
  }
}

// --- audio --------------------------------------------------------------------

async function makeSource() {
  const kind = $('source').value;
  if (kind === 'tone') {
    const osc = new OscillatorNode(context, { frequency: Number($('frequency').value) || 440 });
    const level = new GainNode(context, { gain: 0.25 });
    osc.connect(level);
    osc.start();
    return { output: level, stop: () => osc.stop() };
  }
  if (kind === 'file') {
    const file = $('file').files[0];
    if (!file) throw new Error('Choose an audio file first.');
    const buffer = await context.decodeAudioData(await file.arrayBuffer());
    const player = new AudioBufferSourceNode(context, { buffer, loop: true });
    player.start();
    return { output: player, stop: () => player.stop() };
  }
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
  });
  const mic = new MediaStreamAudioSourceNode(context, { mediaStream: stream });
  return { output: mic, stop: () => stream.getTracks().forEach((t) => t.stop()) };
}

async function startAudio() {
  stopAudio();
  await context.resume();
  const node = await PluginNode.create(context, instance, {
    blockSize: Number($('block-size').value),
    jitterBlocks: Number($('jitter').value),
  });
  const source = await makeSource();
  const gain = new GainNode(context, { gain: Number($('volume').value) });
  const meters = [new AnalyserNode(context, { fftSize: 2048 }), new AnalyserNode(context, { fftSize: 2048 })];
  source.output.connect(node).connect(gain).connect(context.destination);
  source.output.connect(meters[0]);
  node.connect(meters[1]);
  const timer = setInterval(showFigures, 250);
  audio = {
    node,
    gain,
    meters,
    started: performance.now(),
    stop() {
      clearInterval(timer);
      source.stop();
      source.output.disconnect();
      node.destroy();
      gain.disconnect();
      meters.forEach((m) => m.disconnect());
    },
  };
  $('play').textContent = 'Stop';
  showFigures();
}

function stopAudio() {
  if (!audio) return;
  audio.stop();
  audio = null;
  $('play').textContent = 'Play';
}

$('play').addEventListener('click', () => {
  if (audio) stopAudio();
  else startAudio().catch(failed);
});

$('source').addEventListener('change', () => {
  $('file').hidden = $('source').value !== 'file';
  $('tone-options').hidden = $('source').value !== 'tone';
  if (audio) startAudio().catch(failed);
});
for (const id of ['block-size', 'jitter', 'file']) {
  $(id).addEventListener('change', () => audio && startAudio().catch(failed));
}
$('frequency').addEventListener('change', () => audio && startAudio().catch(failed));
$('volume').addEventListener('input', () => audio?.gain.gain.setTargetAtTime(Number($('volume').value), context.currentTime, 0.02));

// RMS of the analyser's last 2048 frames (of its first channel), in dB below full scale.
function level(analyser) {
  const frames = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(frames);
  let sum = 0;
  for (const x of frames) sum += x * x;
  return Math.max(-120, 10 * Math.log10(sum / frames.length));
}

function showFigures() {
  if (!instance) return;
  const rate = instance.sampleRate;
  const ms = (frames) => `${((1000 * frames) / rate).toFixed(1)} ms`;
  const plugin = instance.getCompensationDelay();
  if (!audio) {
    $('latency').textContent = `plug-in ${plugin} frames (${ms(plugin)})`;
    $('underruns').textContent = '–';
    $('blocks').textContent = '–';
    $('levels').textContent = '–';
    $('transport').textContent = PluginNode.canShare() ? 'shared ring (page is cross-origin isolated)' : 'MessagePort (page is not cross-origin isolated)';
    return;
  }
  const { node } = audio;
  const delay = node.getCompensationDelay();
  const device = (context.outputLatency || context.baseLatency || 0) * 1000;
  $('latency').textContent = `${delay} frames (${ms(delay)}): ${node.jitterBlocks} blocks of ${node.blockSize} + ` +
    `plug-in ${plugin}; output device ${device.toFixed(1)} ms more`;
  const minutes = (performance.now() - audio.started) / 60000;
  $('underruns').textContent = `${node.underruns} (${(node.underruns / Math.max(minutes, 1 / 60)).toFixed(1)} a minute)`;
  $('blocks').textContent = `${node.stats.processed} of ${node.stats.sent} answered, ${node.stats.failed} refused`;
  const [input, output] = audio.meters.map(level);
  $('levels').textContent = `in ${input.toFixed(1)} dBFS, out ${output.toFixed(1)} dBFS`;
  $('transport').textContent = node.transport === 'shared'
    ? 'shared ring (page is cross-origin isolated)'
    : 'MessagePort (page is not cross-origin isolated)';
}

// --- start ----------------------------------------------------------------------

const query = new URLSearchParams(location.search);
$('port').value = query.get('port') ?? '';
$('token').value = query.get('token') ?? '';
if (query.get('port') && query.get('token')) {
  handedOff.catch(() => {});
  connect(() => BridgeClient.connect({ port: Number(query.get('port')), token: query.get('token') }));
} else {
  connect(() => handedOff);
}
