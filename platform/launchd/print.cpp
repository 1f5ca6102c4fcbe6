/*
 * Renders the two listings that "launchctl print" shows. FormatJob turns one JobView into a braced
 * block of tab-indented "key = value" lines, with nested blocks for the arguments and environment.
 * FormatDomain lists a domain's services with their pids and last exit codes. Both only build
 * strings and keep no state.
 */
#include "platform/launchd/print.h"

#include <cstring>
#include <string.h>

namespace qv::launchd {

std::string FormatJob(const JobView& j) {
  std::string o;
  // Every line gets one leading tab. Nested entries add their own tab, so the argument "a" comes
  // out as "\t\ta\n".
  auto line = [&](const std::string& text) { o += "\t" + text + "\n"; };
  o += j.target + " = {\n";
  line("active count = " + std::string(j.running ? "1" : "0"));
  line("path = " + j.path);
  line("type = LaunchAgent");
  line("state = " + std::string(j.running ? "running" : "not running"));
  o += "\n";
  line("program = " + j.program);
  line("arguments = {");
  for (const auto& a : j.arguments) line("\t" + a);
  line("}");
  o += "\n";
  if (j.workingDirectory) line("working directory = " + *j.workingDirectory);
  if (j.stdoutPath) line("stdout path = " + *j.stdoutPath);
  if (j.stderrPath) line("stderr path = " + *j.stderrPath);
  line("inherited environment = {");
  line("}");
  o += "\n";
  line("default environment = {");
  line("\tPATH => /usr/bin:/bin:/usr/sbin:/sbin");
  line("}");
  o += "\n";
  line("environment = {");
  for (const auto& [k, v] : j.environment) line("\t" + k + " => " + v);
  line("}");
  o += "\n";
  line("domain = " + j.domain);
  line("minimum runtime = 10");
  line("exit timeout = " + std::to_string(j.exitTimeOut));
  line("runs = " + std::to_string(j.runs));
  // A pid of 0 means no process, so the pid line is left out entirely.
  if (j.pid > 0) line("pid = " + std::to_string(j.pid));
  line("immediate reason = " + std::string(j.runAtLoad ? "RunAtLoad" : "non-ipc demand"));
  line("forks = 0");
  line("execs = " + std::to_string(j.runs));
  // A terminating signal takes precedence over an exit code. The fallback text covers strsignal
  // returning null. Signal 15 prints "<name>: 15".
  if (j.lastSignal) {
    const char* name = strsignal(*j.lastSignal);
    line("last terminating signal = " + std::string(name ? name : "Unknown signal") + ": " +
         std::to_string(*j.lastSignal));
  } else if (j.lastExitCode) {
    line("last exit code = " + std::to_string(*j.lastExitCode));
  } else {
    line("last exit code = (never exited)");
  }
  o += "\n";
  // With keepAlive and runAtLoad both set, this prints "properties = keepalive | runatload = 1".
  line("properties = " + std::string(j.keepAlive ? "keepalive | " : "") + "runatload = " +
       (j.runAtLoad ? "1" : "0"));
  o += "}\n";
  return o;
}

std::string FormatDomain(const std::string& domain, const std::vector<DomainEntry>& services) {
  std::string o = domain + " = {\n";
  o += "\ttype = gui\n";
  // Takes everything after the first '/', so "gui/501" gives "501". With no '/', npos + 1 wraps to
  // 0 and the whole name is used.
  o += "\thandle = " + domain.substr(domain.find('/') + 1) + "\n";
  o += "\tactive count = ";
  int active = 0;
  for (const auto& s : services) active += s.pid > 0 ? 1 : 0;
  o += std::to_string(active) + "\n\n";
  o += "\tservices = {\n";
  for (const auto& s : services) {
    // Each row is pid, exit code or "-", and label. A service that never ran prints "0\t-
    // \tlabel".
    o += "\t\t" + std::to_string(s.pid) + "\t" +
         (s.lastExitCode ? std::to_string(*s.lastExitCode) : std::string("-")) + " \t" + s.label + "\n";
  }
  o += "\t}\n}\n";
  return o;
}

}  // namespace qv::launchd
