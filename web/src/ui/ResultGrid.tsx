import React, { useCallback, useMemo, useRef, useState } from 'react';
import {
  CompactSelection, DataEditor, GridCell, GridCellKind, GridColumn, GridSelection, Item, Rectangle, Theme,
} from '@glideapps/glide-data-grid';
import { cellText, ColumnMeta } from '../api/api';
import { copyText, fitWidth, formatCopy, MIN_WIDTH, nextSort, SortDir, sortOrder } from './gridLogic';
import { reordered, RowSource, RowStore } from './rowStore';
import { isLight, useSettings } from './settings';

export const prefersLight = () => !!window.matchMedia?.('(prefers-color-scheme: light)').matches;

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
const lightTheme: Partial<Theme> = {
  ...theme,
  accentColor: '#2f6fde',
  accentLight: 'rgba(47, 111, 222, 0.15)',
  textDark: '#1f2328',
  textMedium: '#4b535d',
  textLight: '#6b737d',
  textBubble: '#1f2328',
  bgIconHeader: '#4b535d',
  fgIconHeader: '#ffffff',
  textHeader: '#30363d',
  textHeaderSelected: '#000000',
  bgCell: '#ffffff',
  bgCellMedium: '#f4f5f7',
  bgHeader: '#eceef2',
  bgHeaderHasFocus: '#e1e4ea',
  bgHeaderHovered: '#e1e4ea',
  bgBubble: '#eceef2',
  bgBubbleSelected: '#dde1e8',
  bgSearchResult: '#fff3c4',
  borderColor: 'rgba(0, 0, 0, 0.1)',
  horizontalBorderColor: 'rgba(0, 0, 0, 0.06)',
  drilldownBorder: 'rgba(0, 0, 0, 0.2)',
  linkColor: '#2f6fde',
};

/** The grid colours for the theme setting. */
export const gridTheme = (setting: Parameters<typeof isLight>[0]): Partial<Theme> => (isLight(setting, prefersLight()) ? lightTheme : theme);

const SAMPLE = 50;

interface Props {
  columns: ColumnMeta[];
  rows: RowStore;
  hasMore: boolean;
  loading: boolean;
  /** Asks for the next page; the grid calls it when the last loaded rows come into view. */
  onNeedMore(): void;
  onCopied?(what: string): void;
  /** Shown beside the copy actions under the grid (the status line). */
  footer?: React.ReactNode;
  /** Opens the export screen on the statement that gave these rows; without it there is no export action. */
  onExport?(): void;
}

const emptySelection: GridSelection = { columns: CompactSelection.empty(), rows: CompactSelection.empty() };

export function ResultGrid({ columns, rows, hasMore, loading, onNeedMore, onCopied, footer, onExport }: Props) {
  const settings = useSettings();
  const light = isLight(settings?.theme, prefersLight());
  const [widths, setWidths] = useState<Record<string, number>>({});
  const [selection, setSelection] = useState<GridSelection>(emptySelection);
  const fitted = useMemo(
    () => columns.map((c, i) => fitWidth(c.name, Array.from({ length: Math.min(SAMPLE, rows.length) }, (_, r) => cellText(rows.cell(r, i))))),
    // Fitted once per result: pages arriving later do not move the columns.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [columns],
  );
  const [sort, setSort] = useState<{ column: number; dir: SortDir } | null>(null);
  // A new result comes in the server's order.
  const [sortedFor, setSortedFor] = useState(columns);
  if (sortedFor !== columns) {
    setSortedFor(columns);
    setSort(null);
  }
  const view = useMemo<RowSource>(() => (sort && sort.column < columns.length ? reordered(rows, sortOrder(rows, sort.column, sort.dir)) : rows), [rows, sort, columns.length]);
  const gridColumns = useMemo<GridColumn[]>(
    () => columns.map((c, i) => ({
      title: sort?.column === i ? `${c.name} ${sort.dir === 'asc' ? '▲' : '▼'}` : c.name,
      id: `${i}`, width: widths[`${i}`] ?? fitted[i],
    })),
    [columns, widths, fitted, sort],
  );
  const rowsRef = useRef(view);
  rowsRef.current = view;
  const getCellContent = useCallback(([col, row]: Item): GridCell => {
    const cell = rowsRef.current.cell(row, col);
    const text = cellText(cell);
    return {
      kind: GridCellKind.Text,
      data: text,
      displayData: text,
      copyData: copyText(cell),
      allowOverlay: true,
      readonly: true,
      contentAlign: columns[col]?.numeric ? 'right' : 'left',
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

  // One cell copies as its plain value; a larger selection with its headers.
  const range = selection.current?.range;
  const many = !!range && range.width * range.height > 1;

  // The grid quotes what it copies as a table field; one cell goes out as its value alone.
  const copyOne = (e: React.ClipboardEvent) => {
    const one = selection.current;
    if (!one || many || one.rangeStack.length > 0) return;
    e.clipboardData.setData('text/plain', copyText(rowsRef.current.cell(one.range.y, one.range.x)));
    e.preventDefault();
    e.stopPropagation();
  };

  const copy = async (format: 'tsv' | 'csv') => {
    const r = range ?? { x: 0, y: 0, width: columns.length, height: rows.length };
    const text = formatCopy(columns, rowsRef.current, r, format);
    try {
      await navigator.clipboard.writeText(text);
      onCopied?.(`Copied ${Math.min(r.height, rows.length - r.y).toLocaleString('en-US')} rows as ${format.toUpperCase()}.`);
    } catch {
      onCopied?.('The clipboard is not available here.');
    }
  };

  return (
    <div className="grid-box">
      <div className="grid-wrap" data-testid="result-grid" data-rows={rows.length} data-has-more={hasMore ? 'yes' : 'no'}
        data-sort={sort ? `${sort.column}:${sort.dir}` : ''} onCopyCapture={copyOne}
        data-widths={gridColumns.map((c) => ('width' in c ? c.width : 0)).join(',')}>
        <DataEditor
          columns={gridColumns}
          rows={rows.length}
          getCellContent={getCellContent}
          onVisibleRegionChanged={onVisible}
          rowMarkers="number"
          rowHeight={24}
          headerHeight={28}
          smoothScrollY
          width="100%"
          height="100%"
          theme={light ? lightTheme : theme}
          getCellsForSelection
          copyHeaders={many}
          gridSelection={selection}
          onGridSelectionChange={setSelection}
          minColumnWidth={MIN_WIDTH}
          maxColumnWidth={1200}
          onColumnResize={(_c, w, index) => setWidths((ws) => ({ ...ws, [`${index}`]: w }))}
          onHeaderClicked={(col) => setSort((now) => nextSort(now, col))}
        />
      </div>
      <div className="grid-actions">
        {footer}
        {sort && hasMore && <span className="muted" data-testid="sort-note">Sorted the {rows.length.toLocaleString('en-US')} loaded rows.</span>}
        <span className="spacer" />
        <button onClick={() => void copy('tsv')} title="Copy the selected cells (or the loaded rows) with headers, tab-separated">Copy TSV</button>
        <button onClick={() => void copy('csv')} title="Copy the selected cells (or the loaded rows) with headers as CSV">Copy CSV</button>
        {onExport && <button data-testid="export-result" onClick={onExport} title="Write every row of this result to a file, running its statement again">Export…</button>}
      </div>
    </div>
  );
}
