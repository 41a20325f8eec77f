/*
 * Joins the draw lists of an ImGui frame into one by appending their commands, vertices and
 * indices to a list the caller keeps, then points the draw data at it.
 */
#include "ui/imgui/draw_data.h"

#include <imgui.h>

namespace bm::ImGuiDraw {

void mergeLists(ImDrawData* data, ImDrawList& merged) {
    if (!data || data->CmdListsCount < 2) return;
    // Each list numbers its vertices from 0, so the merged commands rely on VtxOffset; a back-end
    // that ignores it would draw later lists with the first one's vertices.
    if (!(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset)) return;
    merged.CmdBuffer.resize(0);
    merged.VtxBuffer.resize(0);
    merged.IdxBuffer.resize(0);
    merged.VtxBuffer.reserve(data->TotalVtxCount);
    merged.IdxBuffer.reserve(data->TotalIdxCount);
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const unsigned vtxBase = static_cast<unsigned>(merged.VtxBuffer.Size);
        const unsigned idxBase = static_cast<unsigned>(merged.IdxBuffer.Size);
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            ImDrawCmd c = cmd;
            // Indices stay 16-bit and list-relative: the base vertex carries the list's place.
            c.VtxOffset += vtxBase;
            c.IdxOffset += idxBase;
            merged.CmdBuffer.push_back(c);
        }
        for (const ImDrawVert& v : list->VtxBuffer) merged.VtxBuffer.push_back(v);
        for (const ImDrawIdx& i : list->IdxBuffer) merged.IdxBuffer.push_back(i);
    }
    // CmdLists points to an array of list pointers, which must still exist when the frame is
    // rendered after this returns.
    static ImDrawList* one[1];  // render thread only
    one[0] = &merged;
    data->CmdLists = one;
    data->CmdListsCount = 1;
}

}  // namespace bm::ImGuiDraw
