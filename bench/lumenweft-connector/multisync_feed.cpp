// The loopback peers of the MultiSync cost benchmark (multisync_cost.py):
// the fake service the connector's link talks to, and a MultiSync master
// that plays one song at a steady packet rate to 127.0.0.1.
//
//   lw_multisync_feed <folder> <packets per second> <seconds> [--unlinked]
//                     [--refuse] [--cycle <play seconds> <gap seconds>] [--media] [--drop]
//
// Writes a show into <folder> (media/song.mp3 and show/test.fseq naming it),
// starts the fake service and prints, one per line:
//   service <session base>        the connector's authority_url
//   media <media id>
// then waits for a line "port <multisync port>" on standard input. It waits
// until the link has announced the song, declares it ready, prints "linked",
// and waits for "go". Then it plays: open, start and one sync packet per
// period (the positions of a real play), prints "playing" at the first sync
// and, after <seconds>, "sent <sync packets> frames <timeline frames>" and
// sends the stop. It ends at end of input.
//
// --unlinked: the connector is not expected to link (no credential, or a
// service that refuses it): "linked" follows the port at once.
// --refuse: the fake service refuses every session with 401 (no token is
// allowed).
// --cycle P G: plays of P seconds, each opened, started, synced and ended
// with a stop, with G seconds of silence between them, until <seconds> have
// passed; the last line is then "sent <sync packets> frames <timeline
// frames> plays <plays started> stops <stops sent>".
// --media: the master sends the media's packets (song.mp3) instead of the
// sequence's (test.fseq), as a player that plays the audio itself does: the
// connector then looks up no sequence file.
// --drop: with --cycle, the fake service drops the link's connection (TCP)
// after each play's stop, so that the connector reconnects once a play; the
// media is declared ready again once the new session has announced it.
//
// Every packet goes to 127.0.0.1 (unicast); the service listens on 127.0.0.1.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <thread>

#include "../../libs/lw-adapter-multisync/tests/fseq_builder.hpp"
#include "lw/fakes/link_service.hpp"
#include "lw/media/hash.hpp"
#include "lw/multisync/packet.hpp"

namespace {

using namespace std::chrono_literals;
namespace ms = lw::multisync;

std::string read_word(const std::string& expected) {
  std::string word;
  while (std::cin >> word) {
    if (word == expected) return word;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool unlinked = false;
  bool refuse = false;
  std::optional<std::pair<int, int>> cycle;
  bool media_packets = false;
  bool drop = false;
  for (int i = 4; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--drop") {
      drop = true;
    } else if (flag == "--unlinked") {
      unlinked = true;
    } else if (flag == "--refuse") {
      refuse = true;
    } else if (flag == "--cycle" && i + 2 < argc) {
      cycle = std::pair{std::max(1, std::atoi(argv[i + 1])), std::max(0, std::atoi(argv[i + 2]))};
      i += 2;
    } else if (flag == "--media") {
      media_packets = true;
    } else {
      argc = 0;  // usage
    }
  }
  if (argc < 4) {
    std::cerr << "usage: lw_multisync_feed <folder> <packets per second> <seconds> [--unlinked] [--refuse] "
                 "[--cycle <play seconds> <gap seconds>] [--media] [--drop]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int rate = std::max(1, std::atoi(argv[2]));
  const int seconds = std::max(1, std::atoi(argv[3]));

  std::filesystem::create_directories(dir / "media");
  std::ofstream(dir / "media" / "song.mp3") << "the song of the benchmark";
  lw::multisync::test::fseq_naming("song.mp3").write(dir / "show" / "test.fseq");
  const auto hashed = std::get<lw::media::Hashed>(lw::media::sha256_file(dir / "media" / "song.mp3", {}));
  const std::string media_id = hashed.hex.substr(0, 24);

  lw::fakes::LinkService service;
  if (!refuse) service.allow_token("t1");
  std::cout << "service " << service.session_base() << "\nmedia " << media_id << std::endl;

  read_word("port");
  int port = 0;
  std::cin >> port;

  const bool announced = unlinked || service.wait_for_frames(
      [&](const std::vector<lw::fakes::LinkFrame>& frames) {
        for (const auto& f : frames)
          if (f.data.find(media_id) != std::string::npos) return true;
        return false;
      },
      120s);
  if (!announced) {
    std::cout << "error the link never announced the song" << std::endl;
    return 1;
  }
  const std::string ready =
      R"({"type":"source_media_ready","media_id":")" + media_id + R"(","schema":1,"display_id":"d1"})";
  if (!unlinked) service.send_text(ready);
  std::cout << "linked" << std::endl;
  read_word("go");

  boost::asio::io_context io;
  boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
  const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<std::uint16_t>(port));
  auto send = [&](ms::SyncAction action, std::uint32_t frame, float at) {
    const auto bytes = ms::encode_sync_packet(
        media_packets ? ms::SyncPacket{"song.mp3", frame, at, ms::SyncFileType::Media, action}
                      : ms::SyncPacket{"test.fseq", frame, at, ms::SyncFileType::Sequence, action});
    sender.send_to(boost::asio::buffer(bytes), target);
  };
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const std::size_t frames_before = service.frames().size();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // One play per pass; without --cycle, one play for the whole time whose
  // stop follows the report line.
  const auto play_for = cycle ? std::chrono::seconds(cycle->first) : std::chrono::seconds(seconds);
  const auto gap = cycle ? std::chrono::seconds(cycle->second) : std::chrono::seconds(0);
  long synced = 0;
  long plays = 0;
  long stops = 0;
  auto play_start = start;
  while (play_start < end) {
    send(ms::SyncAction::Open, 0, 0.0F);
    send(ms::SyncAction::Start, 0, 0.0F);
    ++plays;
    if (plays == 1) std::cout << "playing" << std::endl;
    const auto play_end = std::min(play_start + play_for, end);
    for (long i = 1;; ++i) {
      const auto at = play_start + i * period;
      if (at > play_end) break;
      std::this_thread::sleep_until(at);
      const auto played = std::chrono::duration<float>(i * period).count();
      send(ms::SyncAction::Sync, static_cast<std::uint32_t>(played * 40), played);
      ++synced;
    }
    if (!cycle) break;
    send(ms::SyncAction::Stop, 0, 0.0F);
    ++stops;
    if (drop && !unlinked) {
      const std::size_t sessions = service.sessions_accepted();
      service.drop();
      const bool back = service.wait_for_frames(
          [&](const std::vector<lw::fakes::LinkFrame>& frames) {
            for (const auto& f : frames)
              if (f.session > sessions && f.data.find(media_id) != std::string::npos) return true;
            return false;
          },
          std::max(gap, std::chrono::seconds(1)));
      if (back) service.send_text(ready);
    }
    play_start = play_end + gap;
    std::this_thread::sleep_until(std::min(play_start, end));
  }
  const std::size_t frames_after = service.frames().size();
  std::cout << "sent " << synced << " frames " << (frames_after - frames_before);
  if (cycle) std::cout << " plays " << plays << " stops " << stops;
  std::cout << std::endl;
  if (!cycle) send(ms::SyncAction::Stop, 0, 0.0F);
  std::string rest;
  while (std::cin >> rest) {
  }
  return 0;
}
