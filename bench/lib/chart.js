'use strict';
// The ratio table as a picture: Kesta / best peer per workload, one bar per
// client core count in each workload's group, the 1x line drawn. Plain SVG,
// no dependency.

const COLOURS = ['#3b6ea8', '#e0902f', '#4f9a5b', '#9a4f8e', '#7a7a7a'];

function escapeXml(text) {
  return String(text).replace(/[<>&"]/g, (c) => ({'<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;'})[c]);
}

// `byCores`: label -> summary (as bench/run.js makes it); `caption`: the
// line under the title (date, machine, versions).
function ratioChart(byCores, {kesta = 'kesta', caption = ''} = {}) {
  const labels = Object.keys(byCores);
  const workloads = [...new Set(labels.flatMap((label) => Object.keys(byCores[label])))]
      .filter((w) => labels.some((label) => byCores[label][w]?.ratios?.[kesta]?.toBestPeer != null));
  const ratio = (label, w) => byCores[label][w]?.ratios?.[kesta]?.toBestPeer ?? null;
  const top = Math.max(2, ...workloads.flatMap((w) => labels.map((label) => ratio(label, w) ?? 0))) * 1.1;
  const bar = 14;
  const group = labels.length * bar + 18;
  const left = 60;
  const height = 260;
  const plotTop = 50;
  const width = left + workloads.length * group + 20;
  const y = (value) => plotTop + height - (value / top) * height;
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${plotTop + height + 90}" font-family="sans-serif" font-size="11">`);
  out.push(`<text x="${left}" y="18" font-size="14">${escapeXml(`${kesta} / best peer, by client cores`)}</text>`);
  out.push(`<text x="${left}" y="34" fill="#555">${escapeXml(caption)}</text>`);
  for (let tick = 0; tick <= top; tick += top > 6 ? 2 : 0.5) {
    out.push(`<line x1="${left - 4}" x2="${width - 10}" y1="${y(tick)}" y2="${y(tick)}" stroke="#eee"/>`);
    out.push(`<text x="${left - 8}" y="${y(tick) + 4}" text-anchor="end">${tick}x</text>`);
  }
  workloads.forEach((w, i) => {
    const x0 = left + i * group + 9;
    labels.forEach((label, j) => {
      const value = ratio(label, w);
      if (value == null) return;
      out.push(`<rect x="${x0 + j * bar}" y="${y(value)}" width="${bar - 2}" height="${y(0) - y(value)}" fill="${COLOURS[j % COLOURS.length]}"><title>${escapeXml(`${w}, ${label} core(s): ${value.toFixed(2)}x`)}</title></rect>`);
    });
    out.push(`<text transform="translate(${x0 + (labels.length * bar) / 2},${y(0) + 12}) rotate(40)">${escapeXml(w)}</text>`);
  });
  out.push(`<line x1="${left - 4}" x2="${width - 10}" y1="${y(1)}" y2="${y(1)}" stroke="#c33" stroke-dasharray="4 3"/>`);
  labels.forEach((label, j) => {
    const x = left + j * 110;
    const yy = plotTop + height + 75;
    out.push(`<rect x="${x}" y="${yy - 9}" width="10" height="10" fill="${COLOURS[j % COLOURS.length]}"/>`);
    out.push(`<text x="${x + 14}" y="${yy}">${escapeXml(`${label} core(s)`)}</text>`);
  });
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}

module.exports = {ratioChart};
