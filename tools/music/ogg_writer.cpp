/*
 * Encodes interleaved float samples into a complete Ogg Vorbis stream held in memory. Samples
 * enter the Vorbis analysis state in chunks, come back as blocks, then packets, then Ogg pages,
 * and put_page appends each page to the result. The three header packets must go out before the
 * audio, and the library states are cleared in the reverse order of their setup.
 */
#include "ogg_writer.hpp"

#include <cstdlib>

#include <vorbis/vorbisenc.h>

namespace alder::tools {

namespace {
void put_page(std::vector<uint8_t>& out, const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}
}  // namespace

std::vector<uint8_t> encode_ogg_vorbis(const float* interleaved, size_t frames, uint16_t channels, uint32_t rate,
                                       float quality) {
    std::vector<uint8_t> out;
    vorbis_info vi;
    vorbis_info_init(&vi);
    // On refusal only vi has been set up, so it alone is cleared before the empty vector goes
    // back.
    if (vorbis_encode_init_vbr(&vi, channels, long(rate), quality) != 0) {
        vorbis_info_clear(&vi);
        return out;
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 0x41444c52);

    ogg_packet header, comment, code;
    vorbis_analysis_headerout(&vd, &vc, &header, &comment, &code);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comment);
    ogg_stream_packetin(&os, &code);
    // Flushing, unlike pageout, forces the headers out at once, so audio starts on a fresh page as
    // Vorbis in Ogg requires.
    ogg_page page;
    while (ogg_stream_flush(&os, &page) != 0) put_page(out, page);

    const size_t chunk = 1024;
    size_t done = 0;
    bool eos = false;
    while (!eos) {
        // 2500 frames give chunks of 1024, 1024 and 452; the next pass gets 0, which tells the
        // encoder that the input has ended.
        const size_t n = std::min(chunk, frames - done);
        if (n == 0) {
            vorbis_analysis_wrote(&vd, 0);
        } else {
            float** buf = vorbis_analysis_buffer(&vd, int(n));
            for (size_t i = 0; i < n; ++i) {
                for (uint16_t c = 0; c < channels; ++c) buf[c][i] = interleaved[(done + i) * channels + c];
            }
            vorbis_analysis_wrote(&vd, int(n));
            done += n;
        }
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&vd, &packet)) {
                ogg_stream_packetin(&os, &packet);
                while (ogg_stream_pageout(&os, &page) != 0) {
                    put_page(out, page);
                    if (ogg_page_eos(&page)) eos = true;
                }
            }
        }
        // Ends the loop even if no page carried the end flag, after writing out whatever the
        // stream still holds.
        if (n == 0 && !eos) {
            while (ogg_stream_flush(&os, &page) != 0) put_page(out, page);
            eos = true;
        }
    }
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

}  // namespace alder::tools
