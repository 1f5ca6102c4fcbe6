// Fixture library "json" of the test plug-in.
module.exports = {};
