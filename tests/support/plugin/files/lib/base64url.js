// Fixture library "base64url" of the test plug-in.
module.exports = {};
