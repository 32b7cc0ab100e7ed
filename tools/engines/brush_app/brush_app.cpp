// Stand-in for the trainer (the headless brush-cli, installed as brush_app). A dispatcher over
// its command line: "--version", "--help", and a dataset path. A dataset path that does not
// exist prints the adapter listing (as the real trainer logs it while opening a device) and
// fails; an existing dataset is trained (brush_app_train.cpp, with its own modes).
//
// Modes (TZ_STANDIN_BRUSH_MODE or "<program>.mode"):
//   wrong-version          "--version" prints brush-cli 1.0.1
//   missing-option[=A+B]   "--help" lacks the named options (default --sh-degree+--export-name)
//   two-gpus               two identical stand-in adapters (PCI 0000:01:00.0 and 0000:02:00.0)
//   integrated             one integrated stand-in adapter (Intel vendor id)
//   no-adapter             no adapter listing at all
//   exit-nonzero[=STEP]    STEP "version", "help" or "adapters" (or every step) exits 1
//   signal[=STEP]          the process kills itself with SIGKILL
//   hang[=STEP]            the process never ends
//   refuse-option=NAME     a run given the option NAME refuses its command line as an older
//                          trainer build does (exit 2)
// Default: one discrete stand-in adapter (NVIDIA vendor id) at PCI 0000:01:00.0. Every adapter
// names itself a stand-in: no GPU is there.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "brush_app_console.h"
#include "brush_app_train.h"
#include "standin.h"

namespace {

const std::vector<std::string> kOptions = {"--total-train-iters",
                                           "--max-resolution",
                                           "--refine-every",
                                           "--max-splats",
                                           "--growth-grad-threshold",
                                           "--growth-select-fraction",
                                           "--growth-stop-iter",
                                           "--growth-start-iter",
                                           "--sh-degree",
                                           "--export-every",
                                           "--export-path",
                                           "--export-name",
                                           "--eval-every",
                                           "--seed",
                                           "--alpha-mode",
                                           "--max-scene-batch-cache-size",
                                           "--lr-mean",
                                           "--lr-mean-end",
                                           "--lr-coeffs-dc",
                                           "--lr-opac",
                                           "--lr-scale",
                                           "--lr-rotation",
                                           "--mean-noise-weight"};

std::string value_name(const std::string& opt) {
  std::string v;
  for (char c : opt.substr(2)) v += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return "<" + v + ">";
}

int print_version(const standin::Modes& m) {
  standin::apply_failure_modes(m, "version", "stand-in brush_app: --version failed on request");
  std::cout << (m.has("wrong-version") ? "brush-cli 1.0.1" : "brush-cli 1.0.0") << "\n";
  return 0;
}

int print_help(const standin::Modes& m) {
  std::vector<std::string> drop;
  if (m.has("missing-option")) {
    std::string list = m.value("missing-option").value_or("--sh-degree+--export-name");
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find('+', start);
      if (end == std::string::npos) end = list.size();
      drop.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  std::cout << "Usage: brush_app [OPTIONS] <DATASET>\n\nOptions:\n";
  for (const auto& opt : kOptions) {
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == opt;
    if (!dropped) std::cout << "      " << opt << " " << value_name(opt) << "\n";
  }
  std::cout << "  -h, --help     Print help\n  -V, --version  Print version\n";
  std::cout.flush();
  // Checked after printing, so that a failing help still shows its options.
  standin::apply_failure_modes(m, "help", "stand-in brush_app: --help failed on request");
  return 0;
}

std::string adapter(const std::string& name, int vendor, int device, const std::string& type,
                    const std::string& bus, const std::string& driver, const std::string& info) {
  return "AdapterInfo { name: \"" + name + "\", vendor: " + std::to_string(vendor) +
         ", device: " + std::to_string(device) + ", device_type: " + type +
         ", device_pci_bus_id: \"" + bus + "\", driver: \"" + driver + "\", driver_info: \"" +
         info + "\", backend: Vulkan }";
}

int missing_dataset(const std::string& path, const standin::Modes& m) {
  standin::apply_failure_modes(m, "adapters",
                               "stand-in brush_app: adapter listing failed on request");
  const std::string gpu(standin::kStandInGpu);
  const std::string driver(standin::kStandInDriver);
  std::vector<std::string> adapters;
  if (m.has("two-gpus")) {
    adapters.push_back(
        adapter(gpu, 4318, 9860, "DiscreteGpu", "0000:01:00.0", driver, "580.95.05"));
    adapters.push_back(
        adapter(gpu, 4318, 9860, "DiscreteGpu", "0000:02:00.0", driver, "580.95.05"));
  } else if (m.has("integrated")) {
    adapters.push_back(adapter(std::string(standin::kStandInIntegratedGpu), 32902, 18048,
                               "IntegratedGpu", "0000:00:02.0", driver, "Mesa 22.3.6"));
  } else if (!m.has("no-adapter")) {
    adapters.push_back(
        adapter(gpu, 4318, 9860, "DiscreteGpu", "0000:01:00.0", driver, "580.95.05"));
  }
  if (!adapters.empty()) {
    std::cerr << "2026-08-01T00:00:00Z  INFO cubecl_wgpu::runtime: adapters [";
    for (size_t i = 0; i < adapters.size(); ++i) std::cerr << (i ? ", " : "") << adapters[i];
    std::cerr << "]\n";
  }
  std::cerr << "Error: dataset path " << path << " does not exist\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  standin::log_call("brush_app", argc, argv);
  const standin::Modes modes = standin::Modes::load("BRUSH", argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "error: the following required arguments were not provided:\n  <DATASET>\n";
    return 2;
  }
  if (args[0] == "--version" || args[0] == "-V") return print_version(modes);
  if (args[0] == "--help" || args[0] == "-h") return print_help(modes);
  if (auto refused = modes.value("refuse-option");
      refused && std::find(args.begin(), args.end(), *refused) != args.end()) {
    std::cerr << "error: unexpected argument '" << *refused << "' found\n\n"
              << "Usage: brush_app [OPTIONS] <DATASET>\n\nFor more information, try '--help'.\n";
    return 2;
  }
  // Every option takes a value, so the dataset is the one argument that is neither an option
  // nor an option's value (the trainer accepts options after it too).
  std::string dataset = args.back();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      ++i;
      continue;
    }
    dataset = args[i];
    break;
  }
  std::error_code ec;
  if (!std::filesystem::exists(dataset, ec)) return missing_dataset(dataset, modes);
  if (modes.has("full-console")) return standin::console_main(args, modes);
  return standin::train_main(args, dataset, modes);
}
