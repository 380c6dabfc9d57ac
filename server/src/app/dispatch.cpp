/*
 * Turns the parsed command line into one command run and its exit status. async_main starts
 * logging and background font loading, then parses the arguments; Args::parse itself exits the
 * process on help or a usage error. run_command then visits the command variant and hands each
 * alternative to its runner. The render commands and play first pick a heap setting suited to
 * their kind of work.
 */
#include "server/dispatch.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <iostream>

#include "player/play.hpp"
#include "renderer_core/resources.hpp"
#include "server/batch.hpp"
#include "server/error_line.hpp"
#include "server/heap_settings.hpp"
#include "server/open.hpp"
#include "server/templates.hpp"
#include "support/log.hpp"

namespace server {

// Writes init's progress and errors straight to the standard streams, and flushes stdout so its
// lines are out before the status goes back to main.
int run_init_command(const command::Init& cmd) {
    int status = run_init(cmd.directory, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

// std::visit needs an overload for every alternative of Command, so a new command added to the
// variant without one here fails to compile.
int run_command(Runtime& rt, const Command& command) {
    struct Visitor {
        Runtime& rt;
        int operator()(const command::Open& c) const { return run_open(rt, c); }
        int operator()(const command::RenderPng& c) const {
            use_batch_render_heap();
            return run_render_png(rt, c);
        }
        int operator()(const command::RenderVideo& c) const {
            use_batch_render_heap();
            return run_render_video(rt, c);
        }
        int operator()(const command::RenderPdf& c) const { return run_render_pdf(rt, c); }
        int operator()(const command::Init& c) const { return run_init_command(c); }
        int operator()(const command::Play& c) const {
            use_long_running_heap();
            // A package that fails to play is reported as a single error line and gives exit
            // status 1.
            auto played = player::play_package(c.package);
            if (played) return 0;
            print_error_line("{}", played.error());
            return 1;
        }
    };
    return std::visit(Visitor{rt}, command);
}

int async_main(Runtime& rt, int argc, char** argv) {
    support::log::init();
    // Fonts load while the command line and the document are read and the
    // first frames are drawn; the highlighter loads when code is first shown.
    renderer_core::Resources::init_in_background();
    Args args = Args::parse(argc, argv);
    return run_command(rt, args.command);
}

}  // namespace server
