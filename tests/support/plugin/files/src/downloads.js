// Fixture module "downloads" of the test plug-in.
module.exports = { name: "downloads" };
