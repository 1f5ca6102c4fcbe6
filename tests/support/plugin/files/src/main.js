// Fixture panel start.
exports.start = (view) => { view.textContent = "QV TALVERN"; };
