// The post-update notice page: shown for a few seconds after an update while the program starts.
const el = document.getElementById('notice');
if (el) el.textContent = 'جارٍ تحديث Morvid…';
