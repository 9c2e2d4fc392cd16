// The C layer unpacks into arrays it allocates; they are copied into the message's objects and freed.
#include "Stream/igtl/ReceivedPolyDataMessage.h"

#include <igtl_polydata.h>

namespace Veltrano::IGTL
{
    namespace
    {
        // Frees the C layer's arrays, whichever way the unpack ends.
        struct InfoGuard
        {
            igtl_polydata_info info;
            InfoGuard() { igtl_polydata_init_info(&info); }
            ~InfoGuard() { igtl_polydata_free_info(&info); }
            InfoGuard(const InfoGuard&) = delete;
            InfoGuard& operator=(const InfoGuard&) = delete;
        };

        // `count` cells stored as (N, i1 ... iN) runs in `bytes` bytes. A run that would pass the end ends the
        // cells (the receiver's checks refuse such a body before it gets here).
        void fillCells(igtl::PolyDataCellArray::Pointer& cells, const igtl_uint32* runs, igtl_uint32 count,
                       igtl_uint32 bytes)
        {
            if (cells.IsNull())
                cells = igtl::PolyDataCellArray::New();
            cells->Clear();
            if (!runs)
                return;
            const size_t words = bytes / sizeof(igtl_uint32);
            size_t at = 0;
            for (igtl_uint32 i = 0; i < count && at < words; ++i)
            {
                const size_t n = runs[at];
                if (n > words - at - 1)
                    return;
                cells->AddCell(static_cast<int>(n), const_cast<igtl_uint32*>(runs + at + 1));
                at += n + 1;
            }
        }
    }

    int ReceivedPolyDataMessage::UnpackBody()
    {
        InfoGuard guard;
        igtl_polydata_info& info = guard.info;
        const auto size = static_cast<igtl_uint64>(GetPackBodySize());
        if (igtl_polydata_unpack(IGTL_TYPE_PREFIX_NONE, m_Body, &info, size) == 0)
            return 0;

        if (m_Points.IsNull())
            m_Points = igtl::PolyDataPointArray::New();
        m_Points->Clear();
        if (info.points)
        {
            m_Points->SetNumberOfPoints(static_cast<int>(info.header.npoints));
            for (igtl_uint32 i = 0; i < info.header.npoints; ++i)
                m_Points->SetPoint(i, info.points + 3 * size_t(i));
        }
        fillCells(m_Vertices, info.vertices, info.header.nvertices, info.header.size_vertices);
        fillCells(m_Lines, info.lines, info.header.nlines, info.header.size_lines);
        fillCells(m_Polygons, info.polygons, info.header.npolygons, info.header.size_polygons);
        fillCells(m_TriangleStrips, info.triangle_strips, info.header.ntriangle_strips,
                  info.header.size_triangle_strips);

        ClearAttributes();
        for (igtl_uint32 i = 0; info.attributes && i < info.header.nattributes; ++i)
        {
            const igtl_polydata_attribute& source = info.attributes[i];
            igtl::PolyDataAttribute::Pointer attribute = igtl::PolyDataAttribute::New();
            attribute->SetType(source.type, source.ncomponents);
            attribute->SetName(source.name ? source.name : "");
            attribute->SetSize(source.n);
            if (source.data)
                attribute->SetData(source.data);
            AddAttribute(attribute);
        }
        return 1;
    }
}
