// Stand-in for nvidia-smi: answers "--query-gpu=<fields> --format=csv,noheader,nounits" with one
// CSV row per GPU, the fields in the order asked (index, name, driver_version, compute_cap,
// memory.total, memory.used, utilization.gpu, pci.bus_id, uuid).
//
// Modes (TZ_STANDIN_NVIDIA_SMI_MODE or "<program>.mode"):
//   two-gpus       two identical stand-in GPUs at 00000000:01:00.0 and 00000000:02:00.0
//   old-driver     driver 575.57.08 (below the 580.00 minimum)
//   low-cc         compute capability 7.0 (below the 7.5 minimum)
//   no-gpu         succeeds with no rows
//   invalid        prints a row that does not parse
//   exit-nonzero   fails like a machine whose driver cannot be reached (exit 9)
//   signal, hang   kill itself / never end
// Default: one stand-in GPU, driver 580.95.05, compute capability 8.9, 24564 MiB. Every adapter
// and message names itself a stand-in: no GPU is there.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "standin.h"

namespace {

using Gpu = std::map<std::string, std::string>;

std::vector<Gpu> gpus(const standin::Modes& m) {
  Gpu g = {{"index", "0"},
           {"name", std::string(standin::kStandInGpu)},
           {"driver_version", "580.95.05"},
           {"compute_cap", "8.9"},
           {"memory.total", "24564"},
           {"memory.used", "1024"},
           {"utilization.gpu", "3"},
           {"pci.bus_id", "00000000:01:00.0"},
           {"uuid", "GPU-5f1c2a7e-0b1d-4c3e-9a8f-1234567890ab"}};
  if (m.has("old-driver")) g["driver_version"] = "575.57.08";
  if (m.has("low-cc")) g["compute_cap"] = "7.0";
  std::vector<Gpu> out = {g};
  if (m.has("two-gpus")) {
    Gpu second = g;
    second["index"] = "1";
    second["pci.bus_id"] = "00000000:02:00.0";
    second["uuid"] = "GPU-9e8d7c6b-5a4f-4e3d-8c2b-ba0987654321";
    out.push_back(second);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  standin::log_call("nvidia-smi", argc, argv);
  const standin::Modes modes = standin::Modes::load("NVIDIA_SMI", argv[0]);
  if (modes.has("exit-nonzero")) {
    std::cout << "stand-in nvidia-smi: failing on request, as nvidia-smi does when it cannot "
                 "communicate with the NVIDIA driver\n";
    return 9;
  }
  standin::apply_failure_modes(modes, "query", "");
  std::string query;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--query-gpu=", 0) == 0) query = a.substr(12);
  }
  if (query.empty()) {
    std::cout << "nvidia-smi stand-in (no GPU is present)\n";
    for (const auto& g : gpus(modes))
      std::cout << "GPU " << g.at("index") << ": " << g.at("name") << "\n";
    return 0;
  }
  if (modes.has("no-gpu")) return 0;
  if (modes.has("invalid")) {
    std::cout << "GPU0, broken row\n";
    return 0;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find(',', start);
    if (end == std::string::npos) end = query.size();
    fields.push_back(query.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& g : gpus(modes)) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = g.find(fields[i]);
      row += (i ? ", " : "") + (it == g.end() ? std::string("[N/A]") : it->second);
    }
    std::cout << row << "\n";
  }
  return 0;
}
