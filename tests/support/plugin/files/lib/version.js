// Fixture library "version" of the test plug-in.
module.exports = {};
