import { useCallback, useMemo, useRef } from 'react';
import { DataEditor, GridCell, GridCellKind, GridColumn, Item, Rectangle, Theme } from '@glideapps/glide-data-grid';
import { Cell, cellText, ColumnMeta } from './api';

const theme: Partial<Theme> = {
  accentColor: '#4f8cff',
  accentLight: 'rgba(79, 140, 255, 0.2)',
  textDark: '#d7dae0',
  textMedium: '#a3a9b4',
  textLight: '#7c8391',
  textBubble: '#d7dae0',
  bgIconHeader: '#a3a9b4',
  fgIconHeader: '#1c1e22',
  textHeader: '#c5c9d1',
  textHeaderSelected: '#ffffff',
  bgCell: '#1c1e22',
  bgCellMedium: '#22252a',
  bgHeader: '#25282e',
  bgHeaderHasFocus: '#2c3038',
  bgHeaderHovered: '#2c3038',
  bgBubble: '#2c3038',
  bgBubbleSelected: '#3a3f48',
  bgSearchResult: '#4a4020',
  borderColor: 'rgba(255, 255, 255, 0.08)',
  horizontalBorderColor: 'rgba(255, 255, 255, 0.05)',
  drilldownBorder: 'rgba(255, 255, 255, 0.2)',
  linkColor: '#82aaff',
  fontFamily: "'JetBrains Mono', 'DejaVu Sans Mono', monospace",
  baseFontStyle: '12px',
  headerFontStyle: '600 12px',
};

interface Props {
  columns: ColumnMeta[];
  rows: Cell[][];
  hasMore: boolean;
  loading: boolean;
  /** Asks for the next page; the grid calls it when the last loaded rows come into view. */
  onNeedMore(): void;
}

export function ResultGrid({ columns, rows, hasMore, loading, onNeedMore }: Props) {
  const gridColumns = useMemo<GridColumn[]>(
    () => columns.map((c, i) => ({ title: c.name, id: `${i}`, width: Math.min(320, Math.max(80, c.name.length * 9 + 40)) })),
    [columns],
  );
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const getCellContent = useCallback(([col, row]: Item): GridCell => {
    const cell = rowsRef.current[row]?.[col];
    const text = cellText(cell);
    const numeric = columns[col]?.numeric;
    return {
      kind: GridCellKind.Text,
      data: text,
      displayData: text,
      allowOverlay: true,
      readonly: true,
      contentAlign: numeric ? 'right' : 'left',
      themeOverride: cell?.kind === 'null' ? { textDark: '#6b7280' } : undefined,
    };
  }, [columns]);
  const more = useRef({ hasMore, loading, onNeedMore, count: rows.length });
  more.current = { hasMore, loading, onNeedMore, count: rows.length };
  const onVisible = useCallback((r: Rectangle) => {
    const m = more.current;
    // Load ahead: a page is asked for while the last hundred loaded rows show.
    if (m.hasMore && !m.loading && r.y + r.height >= m.count - 100) m.onNeedMore();
  }, []);

  return (
    <div className="grid-wrap" data-testid="result-grid" data-rows={rows.length} data-has-more={hasMore ? 'yes' : 'no'}>
      <DataEditor
        columns={gridColumns}
        rows={rows.length}
        getCellContent={getCellContent}
        onVisibleRegionChanged={onVisible}
        rowMarkers="number"
        smoothScrollY
        width="100%"
        height="100%"
        theme={theme}
        getCellsForSelection
      />
    </div>
  );
}
