// The user's background picture: one image of the program's bg folder, chosen at random
// at every page load and laid under the interface. Failures leave the plain background.
async function applyBackground() {
  try {
    const r = await api('/api/bg');
    const names = r && Array.isArray(r.images) ? r.images.filter((n) => typeof n === 'string' && n) : [];
    if (!names.length) return;
    const name = names[Math.floor(Math.random() * names.length)];
    document.body.style.setProperty('--bg-image', `url("/bg/${encodeURIComponent(name)}")`);
    document.body.classList.add('has-bg');
  } catch (e) {
    /* no background */
  }
}
