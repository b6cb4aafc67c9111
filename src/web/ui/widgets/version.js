// Game version comparison: parts split at ".", each the integer of its leading digits
// ("21-pre1" is 21, no digits 0), a missing part 0. So "26.1" ranks above every "1.x".
function verParts(v) {
  return String(v ?? '').split('.').map((p) => {
    const m = /^\d+/.exec(p);
    return m ? parseInt(m[0], 10) : 0;
  });
}

function verCmp(a, b) {
  const pa = verParts(a);
  const pb = verParts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] || 0;
    const y = pb[i] || 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

function verGte(mc, ref) { return verCmp(mc, ref) >= 0; }
function verLt(mc, ref) { return verCmp(mc, ref) < 0; }
