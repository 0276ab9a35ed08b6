// analysis_pages: draws the race page and every rider's page of a finished
// analysis store, as the account service does after an analysis, and tells
// their sizes and the time taken.
//
// usage: analysis_pages STORE_FOLDER PACKAGE_FILE NEW_OUTPUT_FOLDER
//
// PACKAGE_FILE is the zstd copy of the capture (its quality report goes on
// the page). Writes NEW_OUTPUT_FOLDER/race.html and
// NEW_OUTPUT_FOLDER/riders/<rider id>.html.
#include "common/files.h"
#include "common/sha256.h"
#include "service/analysis_page.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::cerr << "usage: analysis_pages STORE_FOLDER PACKAGE_FILE NEW_OUTPUT_FOLDER\n";
    return 2;
  }
  try {
    const fs::path store = argv[1], package = argv[2], out = argv[3];
    if (fs::exists(out)) throw std::runtime_error("Output folder exists: " + out.string());
    const auto start = std::chrono::steady_clock::now();
    const vantor::service::PageData data = vantor::service::load_page_data(store);
    vantor::service::PackageFacts facts;
    facts.package_sha256 = vantor::common::digest_file(package).sha256;
    facts.package_bytes = fs::file_size(package);
    facts.inspection = vantor::service::inspect_package(package);
    const std::string page = vantor::service::render_analysis_page(data, facts);
    fs::create_directories(out);
    vantor::common::write_new_file(out / "race.html", page);
    const std::uint64_t riders = vantor::service::write_rider_pages(data, out / "riders");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"race_page_bytes\": %zu, \"rider_pages\": %zu, \"rider_pages_bytes\": %llu, \"seconds\": %.2f}\n",
                page.size(), data.participants.size(), static_cast<unsigned long long>(riders), seconds);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
