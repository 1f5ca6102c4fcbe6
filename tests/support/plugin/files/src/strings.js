// Fixture module "strings" of the test plug-in.
module.exports = { name: "strings" };
