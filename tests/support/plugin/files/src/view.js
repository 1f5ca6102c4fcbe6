// Fixture module "view" of the test plug-in.
module.exports = { name: "view" };
